/*
 * Makes reference speech with command-line tools and measures how recorded samples compare with
 * it. makeSpeech runs the synthesiser and the resampler through the shell, then reads the raw
 * results back, the 24 kHz one as bytes and the 16 kHz one as samples from -1 up to just under 1.
 * bestLag finds where such a reference sits in a recording, and correlationAt scores the match at
 * that lag. The power functions work on plain sample vectors and keep no state.
 */
#include "speech.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>

namespace nimbel::testing {
namespace {

void mustRun(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<double> samplesOf(const std::vector<std::uint8_t>& bytes) {
  std::vector<double> samples;
  // Low byte first; an odd last byte is dropped. The cast restores the sign: bytes 0x00 0x80 make
  // 32768, which becomes -32768 and then -1.0.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)) / 32768.0);
  }
  return samples;
}

// Works in place and needs a power-of-two size. The inverse is not divided by n, so a forward and
// an inverse pass return the input times n.
void fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  // Here j counts with its bits reversed: for n = 8, i = 1 gives 4 and i = 3 gives 6. Swapping
  // only when i < j keeps a pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1)
      j ^= bit;
    j ^= bit;
    if (i < j)
      std::swap(a[i], a[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = 2 * std::numbers::pi / double(length) * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += length) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < length / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + length / 2] * w;
        a[i + k] = u + v;
        a[i + k + length / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

bool speechToolsInstalled() {
  return std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") == 0;
}

Speech makeSpeech(const std::string& folder, const std::string& name, const std::string& voice,
                  const std::string& text) {
  Speech speech;
  speech.wavPath = folder + "/" + name + ".wav";
  const std::string raw16 = folder + "/" + name + "-16k.raw";
  const std::string raw24 = folder + "/" + name + "-24k.raw";
  mustRun("espeak-ng -v " + voice + " -w '" + speech.wavPath + "' '" + text + "'");
  const std::string to = " -b 16 -e signed -c 1 -t raw ";
  mustRun("sox '" + speech.wavPath + "'" + to + "'" + raw16 + "' rate -v 16000");
  mustRun("sox '" + speech.wavPath + "'" + to + "'" + raw24 + "' rate -v 24000");
  speech.at16k = samplesOf(readBytes(raw16));
  speech.pcm24k = readBytes(raw24);
  return speech;
}

std::size_t bestLag(const std::vector<double>& captured, const std::vector<double>& reference) {
  if (captured.size() < reference.size() || reference.empty()) {
    return 0;
  }
  // Padding to the summed length keeps the circular correlation from wrapping into the lags
  // searched: sizes 5 and 3 give n = 8.
  std::size_t n = 1;
  while (n < captured.size() + reference.size())
    n <<= 1;
  std::vector<std::complex<double>> c(n), r(n);
  std::copy(captured.begin(), captured.end(), c.begin());
  std::copy(reference.begin(), reference.end(), r.begin());
  fft(c, false);
  fft(r, false);
  // The conjugate product turns into the correlation at each lag after the inverse pass. Its extra
  // factor n does not move the maximum.
  for (std::size_t i = 0; i < n; ++i)
    c[i] *= std::conj(r[i]);
  fft(c, true);
  std::size_t best = 0;
  for (std::size_t lag = 0; lag + reference.size() <= captured.size(); ++lag) {
    if (c[lag].real() > c[best].real())
      best = lag;
  }
  return best;
}

double correlationAt(const std::vector<double>& captured, const std::vector<double>& reference,
                     std::size_t lag) {
  double cross = 0, capturedPower = 0, referencePower = 0;
  // Past the end of the recording both powers stop too, so the score covers the overlap alone.
  for (std::size_t i = 0; i < reference.size() && lag + i < captured.size(); ++i) {
    cross += reference[i] * captured[lag + i];
    capturedPower += captured[lag + i] * captured[lag + i];
    referencePower += reference[i] * reference[i];
  }
  return capturedPower > 0 && referencePower > 0 ? cross / std::sqrt(capturedPower * referencePower)
                                                 : 0.0;
}

double meanSquare(const std::vector<double>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  double sum = 0;
  for (std::size_t i = from; i < to; ++i)
    sum += samples[i] * samples[i];
  return to > from ? sum / double(to - from) : 0.0;
}

double decibels(double powerRatio) {
  // The floor keeps a zero ratio finite, at -300 dB; a ratio of 100 gives 20 dB.
  return 10.0 * std::log10(std::max(powerRatio, 1e-30));
}

double tonePower(const std::vector<double>& samples, double frequency_hz, std::size_t count) {
  const std::size_t from = samples.size() > count ? samples.size() - count : 0;
  const double w = 2.0 * std::numbers::pi * frequency_hz / 16000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double s0 = samples[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude over the sample count, so it grows with the length: a full-scale 1000 Hz
  // sine over 1600 samples gives about 400. Compare results taken over equal counts.
  return (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / double(samples.size() - from);
}

}  // namespace nimbel::testing
