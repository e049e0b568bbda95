// Measures the capture resampler against its targets for 48 and 44.1 kHz sources, fed in
// 20 ms chunks as the microphone path feeds it, next to soxr's usual recipes and sox's own
// `rate` effect converting the same input in the same run:
//   - aliases: power that 8.8 kHz .. 23.8 kHz tones (up to the source's Nyquist) leave in the
//     16 kHz output, relative to the tone (target <= -100 dB);
//   - flatness: gain of 50 Hz .. 7 kHz tones (target within 0.25 dB);
//   - added delay: how much later, on average and at worst, a sound leaves the converter than
//     it would leave an ideal one fed the same chunks: the input held back after each chunk
//     plus the lag of the output signal itself (target <= 3 ms, judged on the average);
//   - SNR of a 997 Hz sine at -1 dBFS on the 16-bit output (target >= 92 dB);
//   - speed: input samples per CPU second and CPU time per audio second, best of three runs.
// Aliases and flatness are read on float output, so that 16-bit rounding does not hide the
// resampler; delay, SNR and speed on the 16-bit output, through PCM16Normalizer itself for the
// chosen recipe. Then Google Benchmark times PCM16Normalizer::convert on 20 ms buffers of several
// source formats (items_per_second counts input frames).
//
// Usage: resampler_bench [--skip-quality] [--key-value] [Google Benchmark flags]
// --key-value prints the quality figures as key=value lines (resampler.<rate>.<converter>.<figure>,
// for scripts/bench) instead of the table, and runs no Google Benchmark.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_converter.h"
#include "audio/pcm16_normalizer.h"

extern char** environ;

namespace nimbel::bench {
namespace {

constexpr double kOutputRate_hz = 16000;
constexpr double kChunk_s = 0.02;

struct Targets {
  static constexpr double kAlias_dB = -100;
  static constexpr double kFlatness_dB = 0.25;
  static constexpr double kDelay_ms = 3;
  static constexpr double kSnr_dB = 92;
};

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------------------------
// Converters under test

// 16 kHz output of one conversion, with what streaming it showed.
struct Converted {
  std::vector<double> samples;
  std::optional<double> holdbackMean_ms;  // absent for whole-file conversion
  std::optional<double> holdbackMax_ms;
  double cpu_s = 0;
};

class Candidate {
 public:
  virtual ~Candidate() = default;
  virtual std::string name() const = 0;
  // Short name for key=value output.
  virtual std::string key() const = 0;
  // Mono `input` at `rate_hz` to 16 kHz, float or 16-bit; nothing when the converter fails.
  virtual std::optional<Converted> convert(const std::vector<float>& input, double rate_hz,
                                           bool int16) = 0;
};

// Feeds `input` in 20 ms chunks to `convertChunk`, which returns the 16 kHz samples of one
// chunk, and records how much input is held back after each.
template <typename ConvertChunk>
Converted streamInChunks(const std::vector<float>& input, double rate_hz,
                         ConvertChunk&& convertChunk) {
  const auto chunk_frames = static_cast<std::size_t>(std::lround(rate_hz * kChunk_s));
  Converted result;
  double holdbackSum_ms = 0;
  double holdbackMax_ms = 0;
  int measured = 0;
  const double cpuStart = threadCpuSeconds();
  std::size_t fed = 0;
  for (int call = 0; fed < input.size(); ++call) {
    const std::size_t frames = std::min(chunk_frames, input.size() - fed);
    convertChunk(input.data() + fed, static_cast<std::uint32_t>(frames), result.samples);
    fed += frames;
    // The first chunks fill the resampler's history; steady state is what a capture sees.
    if (call >= 10 && frames == chunk_frames) {
      const double holdback_ms =
          1000.0 * (static_cast<double>(fed) / rate_hz -
                    static_cast<double>(result.samples.size()) / kOutputRate_hz);
      holdbackSum_ms += holdback_ms;
      holdbackMax_ms = std::max(holdbackMax_ms, holdback_ms);
      ++measured;
    }
  }
  result.cpu_s = threadCpuSeconds() - cpuStart;
  if (measured > 0) {
    result.holdbackMean_ms = holdbackSum_ms / measured;
    result.holdbackMax_ms = holdbackMax_ms;
  }
  return result;
}

std::unique_ptr<PCMBuffer> monoView(const float* samples, std::uint32_t frames, double rate_hz) {
  const AudioFormat format{SampleFormat::kFloat32, rate_hz, 1, false};
  return PCMBuffer::viewNoCopy(format, {reinterpret_cast<std::byte*>(const_cast<float*>(samples))},
                               frames);
}

// A soxr recipe through AudioConverter. With `viaNormalizer` (the capture path itself) 16-bit
// output comes from PCM16Normalizer, output room and all; otherwise every run gets room for
// whatever the recipe releases, so that its own delay is measured and not a lack of room.
class ConverterCandidate final : public Candidate {
 public:
  ConverterCandidate(std::string name, std::string key, ResamplerRecipe recipe, bool viaNormalizer)
      : name_(std::move(name)),
        key_(std::move(key)),
        recipe_(recipe),
        viaNormalizer_(viaNormalizer) {}
  std::string name() const override { return name_; }
  std::string key() const override { return key_; }

  std::optional<Converted> convert(const std::vector<float>& input, double rate_hz,
                                   bool int16) override {
    const AudioFormat source{SampleFormat::kFloat32, rate_hz, 1, false};
    if (int16 && viaNormalizer_) {
      auto normalizer = PCM16Normalizer::create(source, std::nullopt);
      if (!normalizer)
        return std::nullopt;
      return streamInChunks(
          input, rate_hz, [&](const float* at, std::uint32_t frames, std::vector<double>& out) {
            auto view = monoView(at, frames, rate_hz);
            if (auto bytes = normalizer->convert(*view)) {
              for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
                const auto sample = static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
                out.push_back(sample / 32768.0);
              }
            }
          });
    }
    const AudioFormat output{int16 ? SampleFormat::kInt16 : SampleFormat::kFloat32, kOutputRate_hz,
                             1, false};
    auto converter = AudioConverter::create(source, output, recipe_);
    if (!converter)
      return std::nullopt;
    bool failed = false;
    Converted result = streamInChunks(
        input, rate_hz, [&](const float* at, std::uint32_t frames, std::vector<double>& out) {
          auto view = monoView(at, frames, rate_hz);
          auto buffer = PCMBuffer::create(
              output, *PCM16Normalizer::outputCapacity_frames(rate_hz, frames) + 8192);
          bool handedOver = false;
          std::optional<std::string> error;
          converter->convert(
              *buffer, error, [&](std::uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
                status =
                    handedOver ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
                handedOver = true;
                return view.get();
              });
          failed |= error.has_value();
          for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
            out.push_back(int16 ? buffer->int16ChannelData()[0][i] / 32768.0
                                : buffer->floatChannelData()[0][i]);
          }
        });
    if (failed)
      return std::nullopt;
    return result;
  }

 private:
  std::string name_;
  std::string key_;
  ResamplerRecipe recipe_;
  bool viaNormalizer_;
};

// sox's own `rate` effect (default quality, -h: linear phase) on the whole input as a file.
// No dither (-D), as the capture path rounds without dither.
class SoxCandidate final : public Candidate {
 public:
  explicit SoxCandidate(std::filesystem::path workDir) : dir_(std::move(workDir)) {}
  std::string name() const override { return "sox rate (reference, whole file)"; }
  std::string key() const override { return "sox"; }

  std::optional<Converted> convert(const std::vector<float>& input, double rate_hz,
                                   bool int16) override {
    const auto in = dir_ / "in.f32";
    const auto out = dir_ / "out.raw";
    {
      std::ofstream file(in, std::ios::binary);
      file.write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size() * sizeof(float)));
    }
    const std::string rate = std::to_string(static_cast<long>(rate_hz));
    std::vector<std::string> args = {
        "sox", "-D",   "-t",   "f32", "-r", rate, "-c", "1", in, "-t", int16 ? "s16" : "f32",
        out,   "rate", "16000"};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) {
      return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    Converted result;
    result.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    std::ifstream file(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    if (int16) {
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, bytes.data() + i, 2);
        result.samples.push_back(sample / 32768.0);
      }
    } else {
      for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
        float sample;
        std::memcpy(&sample, bytes.data() + i, 4);
        result.samples.push_back(sample);
      }
    }
    return result;
  }

 private:
  std::filesystem::path dir_;
};

// ---------------------------------------------------------------------------------------------
// Test signals and their analysis

// A run of tones, one per `segment_s`, each faded in and out over 5 ms.
std::vector<float> toneSweep(const std::vector<double>& frequencies_hz, double rate_hz,
                             double amplitude, double segment_s) {
  const auto segment = static_cast<std::size_t>(segment_s * rate_hz);
  const auto ramp = static_cast<std::size_t>(0.005 * rate_hz);
  std::vector<float> samples(segment * frequencies_hz.size());
  for (std::size_t k = 0; k < frequencies_hz.size(); ++k) {
    for (std::size_t i = 0; i < segment; ++i) {
      const std::size_t edge = std::min(i, segment - 1 - i);
      const double fade = edge < ramp ? 0.5 - 0.5 * std::cos(M_PI * edge / ramp) : 1.0;
      samples[k * segment + i] = static_cast<float>(
          amplitude * fade * std::sin(2 * M_PI * frequencies_hz[k] * i / rate_hz));
    }
  }
  return samples;
}

// Least-squares sine at `frequency_hz` in out[from, to): amplitude and residual mean square.
struct SineFit {
  double amplitude;
  double residualPower;
};
SineFit fitSine(const std::vector<double>& out, double frequency_hz, std::size_t from,
                std::size_t to) {
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2 * M_PI * frequency_hz * static_cast<double>(i) / kOutputRate_hz;
    const double s = std::sin(phase), c = std::cos(phase);
    ss += s * s, cc += c * c, sc += s * c, ys += out[i] * s, yc += out[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double residual = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double phase = 2 * M_PI * frequency_hz * static_cast<double>(i) / kOutputRate_hz;
    residual += std::pow(out[i] - a * std::sin(phase) - b * std::cos(phase), 2);
  }
  return {std::hypot(a, b), residual / static_cast<double>(to - from)};
}

// The part of segment k of a sweep in the output that transitions have left: 50 ms in from
// either end, which outlasts every filter compared here.
std::pair<std::size_t, std::size_t> settledPart(std::size_t k, double segment_s,
                                                std::size_t available) {
  const double start_s = static_cast<double>(k) * segment_s + 0.05;
  const double end_s = static_cast<double>(k + 1) * segment_s - 0.05;
  return {static_cast<std::size_t>(start_s * kOutputRate_hz),
          std::min(available, static_cast<std::size_t>(end_s * kOutputRate_hz))};
}

struct Worst {
  double value_dB;
  double at_hz;
};

Worst aliasRejection(Candidate& candidate, double rate_hz, bool& ok) {
  std::vector<double> tones;
  for (double f = 8800; f <= 23800 && f < rate_hz / 2 - 100; f += 100)
    tones.push_back(f);
  constexpr double kAmplitude = 0.5, kSegment_s = 0.25;
  const auto converted =
      candidate.convert(toneSweep(tones, rate_hz, kAmplitude, kSegment_s), rate_hz, false);
  Worst worst{-400, 0};
  if (!converted) {
    ok = false;
    return worst;
  }
  for (std::size_t k = 0; k < tones.size(); ++k) {
    const auto [from, to] = settledPart(k, kSegment_s, converted->samples.size());
    double power = 0;
    for (std::size_t i = from; i < to; ++i)
      power += std::pow(converted->samples[i], 2);
    power /= static_cast<double>(to - from);
    const double dB = 10 * std::log10(power / (kAmplitude * kAmplitude / 2) + 1e-40);
    if (dB > worst.value_dB)
      worst = {dB, tones[k]};
  }
  return worst;
}

std::pair<Worst, Worst> passbandGain(Candidate& candidate, double rate_hz, bool& ok) {
  std::vector<double> tones;
  for (double f = 50; f <= 7000; f += 50)
    tones.push_back(f);
  constexpr double kAmplitude = 0.5, kSegment_s = 0.25;
  const auto converted =
      candidate.convert(toneSweep(tones, rate_hz, kAmplitude, kSegment_s), rate_hz, false);
  Worst low{1e9, 0}, high{-1e9, 0};
  if (!converted) {
    ok = false;
    return {low, high};
  }
  for (std::size_t k = 0; k < tones.size(); ++k) {
    const auto [from, to] = settledPart(k, kSegment_s, converted->samples.size());
    const double dB =
        20 * std::log10(fitSine(converted->samples, tones[k], from, to).amplitude / kAmplitude);
    if (dB < low.value_dB)
      low = {dB, tones[k]};
    if (dB > high.value_dB)
      high = {dB, tones[k]};
  }
  return {low, high};
}

struct Delay {
  double lag_ms;
  std::optional<double> mean_ms;
  std::optional<double> max_ms;
};

// Lag of the output behind a known broadband signal (150 tones, 50 Hz .. 6.5 kHz), from the
// peak of their cross-correlation, plus the input held back while streaming it.
std::optional<Delay> addedDelay(Candidate& candidate, double rate_hz) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> frequency(50, 6500), phase(0, 2 * M_PI);
  std::vector<std::pair<double, double>> parts(150);
  for (auto& part : parts)
    part = {frequency(random), phase(random)};
  const auto signal = [&](double t) {
    double value = 0;
    for (const auto& [f, p] : parts)
      value += std::sin(2 * M_PI * f * t + p);
    return 0.02 * value;
  };
  std::vector<float> input(static_cast<std::size_t>(2.0 * rate_hz));
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<float>(signal(i / rate_hz));
  const auto converted = candidate.convert(input, rate_hz, false);
  if (!converted)
    return std::nullopt;
  const std::vector<double>& out = converted->samples;
  constexpr int kMaxLag = 640;  // 40 ms either way
  std::vector<double> reference(out.size());
  for (std::size_t k = 0; k < out.size(); ++k)
    reference[k] = signal(k / kOutputRate_hz);
  std::vector<double> correlation;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
    double sum = 0;
    for (std::size_t k = kMaxLag; k + kMaxLag < out.size(); ++k)
      sum += out[k + lag] * reference[k];
    correlation.push_back(sum);
  }
  const auto peak = static_cast<std::size_t>(
      std::max_element(correlation.begin() + 1, correlation.end() - 1) - correlation.begin());
  const double y0 = correlation[peak - 1], y1 = correlation[peak], y2 = correlation[peak + 1];
  const double offset = 0.5 * (y0 - y2) / (y0 - 2 * y1 + y2);
  Delay delay{(static_cast<double>(peak) - kMaxLag + offset) * 1000 / kOutputRate_hz, {}, {}};
  if (converted->holdbackMean_ms) {
    delay.mean_ms = *converted->holdbackMean_ms + delay.lag_ms;
    delay.max_ms = *converted->holdbackMax_ms + delay.lag_ms;
  }
  return delay;
}

std::optional<double> snr997(Candidate& candidate, double rate_hz) {
  const double amplitude = std::pow(10.0, -1.0 / 20);
  std::vector<float> input(static_cast<std::size_t>(2.0 * rate_hz));
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 997 * i / rate_hz));
  }
  const auto converted = candidate.convert(input, rate_hz, true);
  if (!converted || converted->samples.size() < 16000)
    return std::nullopt;
  const SineFit fit = fitSine(converted->samples, 997, 4000, converted->samples.size() - 1600);
  return 10 * std::log10(fit.amplitude * fit.amplitude / 2 / fit.residualPower);
}

struct Speed {
  double inputSamplesPerCpuSecond;
  double cpuPerAudioSecond;  // seconds of CPU per second of audio
};

// The best of three conversions of 60 s of noise to 16-bit output, long enough that sox's
// start-up hardly counts, and the best so that a busy machine disturbs the figure least.
std::optional<Speed> speed(Candidate& candidate, double rate_hz) {
  constexpr double kSeconds = 60;
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0, 0.1f);
  std::vector<float> input(static_cast<std::size_t>(kSeconds * rate_hz));
  for (auto& sample : input)
    sample = noise(random);
  double best_s = 0;
  for (int run = 0; run < 3; ++run) {
    const auto converted = candidate.convert(input, rate_hz, true);
    if (!converted || converted->cpu_s <= 0)
      return std::nullopt;
    best_s = run == 0 ? converted->cpu_s : std::min(best_s, converted->cpu_s);
  }
  return Speed{static_cast<double>(input.size()) / best_s, best_s / kSeconds};
}

// ---------------------------------------------------------------------------------------------
// The table

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string verdict(bool met) {
  return met ? " ok" : " MISS";
}

// One key=value line per figure, for scripts that gather them:
// resampler.<rate>.<converter>.<figure>.
void printKeyValue(double rate_hz, const Candidate& candidate, const char* figure, double value) {
  std::printf("resampler.%.0f.%s.%s=%.4f\n", rate_hz, candidate.key().c_str(), figure, value);
}

void printQuality(const std::filesystem::path& workDir, bool keyValue) {
  std::vector<std::unique_ptr<Candidate>> candidates;
  candidates.push_back(std::make_unique<ConverterCandidate>(
      "nimbel: soxr low latency (PCM16Normalizer)", "nimbel", ResamplerRecipe::kLowLatency, true));
  candidates.push_back(std::make_unique<ConverterCandidate>(
      "soxr HQ, linear phase (library default)", "soxr_hq_linear",
      ResamplerRecipe::kHighQualityLinearPhase, false));
  candidates.push_back(
      std::make_unique<ConverterCandidate>("soxr HQ, minimum phase", "soxr_hq_minimum",
                                           ResamplerRecipe::kHighQualityMinimumPhase, false));
  candidates.push_back(std::make_unique<SoxCandidate>(workDir));
  // The first conversions of a process run several times slower (clock ramp-up, cold caches
  // and heap); one untimed pass keeps that out of the first row.
  speed(*candidates.front(), 48000);

  if (!keyValue) {
    std::printf(
        "| source | converter | aliases of 8.8-23.8 kHz tones (worst at) | gain 0.05-7 kHz |"
        " added delay mean / max (lag) | SNR 997 Hz -1 dBFS | input samples/CPU-s |"
        " CPU per audio-s |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::printf("| | target | <= %.0f dB | within +-%.2f dB | <= %.0f ms | >= %.0f dB | | |\n",
                Targets::kAlias_dB, Targets::kFlatness_dB, Targets::kDelay_ms, Targets::kSnr_dB);
  }
  for (const double rate_hz : {48000.0, 44100.0}) {
    for (auto& candidate : candidates) {
      bool ok = true;
      const Worst alias = aliasRejection(*candidate, rate_hz, ok);
      const auto [low, high] = passbandGain(*candidate, rate_hz, ok);
      const auto delay = addedDelay(*candidate, rate_hz);
      const auto snr = snr997(*candidate, rate_hz);
      const auto fast = speed(*candidate, rate_hz);
      if (!ok || !delay || !snr || !fast) {
        if (keyValue) {
          std::printf("resampler.%.0f.%s.failed=1\n", rate_hz, candidate->key().c_str());
        } else {
          std::printf("| %.1f kHz | %s | conversion failed | | | | | |\n", rate_hz / 1000,
                      candidate->name().c_str());
        }
        continue;
      }
      const double flatness = std::max(std::fabs(low.value_dB), std::fabs(high.value_dB));
      if (keyValue) {
        printKeyValue(rate_hz, *candidate, "alias_db", alias.value_dB);
        printKeyValue(rate_hz, *candidate, "alias_at_hz", alias.at_hz);
        printKeyValue(rate_hz, *candidate, "gain_low_db", low.value_dB);
        printKeyValue(rate_hz, *candidate, "gain_high_db", high.value_dB);
        printKeyValue(rate_hz, *candidate, "flatness_db", flatness);
        printKeyValue(rate_hz, *candidate, "lag_ms", delay->lag_ms);
        if (delay->mean_ms) {
          printKeyValue(rate_hz, *candidate, "delay_mean_ms", *delay->mean_ms);
          printKeyValue(rate_hz, *candidate, "delay_max_ms", *delay->max_ms);
        }
        printKeyValue(rate_hz, *candidate, "snr_db", *snr);
        printKeyValue(rate_hz, *candidate, "cpu_percent", fast->cpuPerAudioSecond * 100);
        std::fflush(stdout);
        continue;
      }
      std::string delayText = "whole file (lag " + format("%.2f ms", delay->lag_ms) + ")";
      if (delay->mean_ms) {
        delayText = format("%.2f", *delay->mean_ms) + " / " + format("%.2f ms", *delay->max_ms) +
                    " (" + format("%+.2f", delay->lag_ms) + ")" +
                    verdict(*delay->mean_ms <= Targets::kDelay_ms);
      }
      std::printf("| %.1f kHz | %s | %s (%.1f kHz)%s | %s .. %s%s | %s | %s%s | %s | %s |\n",
                  rate_hz / 1000, candidate->name().c_str(),
                  format("%.1f dB", alias.value_dB).c_str(), alias.at_hz / 1000,
                  verdict(alias.value_dB <= Targets::kAlias_dB).c_str(),
                  format("%+.3f", low.value_dB).c_str(), format("%+.3f dB", high.value_dB).c_str(),
                  verdict(flatness <= Targets::kFlatness_dB).c_str(), delayText.c_str(),
                  format("%.1f dB", *snr).c_str(), verdict(*snr >= Targets::kSnr_dB).c_str(),
                  format("%.3g M", fast->inputSamplesPerCpuSecond / 1e6).c_str(),
                  (format("%.2f ms", fast->cpuPerAudioSecond * 1000) +
                   format(" (%.3f %%)", fast->cpuPerAudioSecond * 100))
                      .c_str());
      std::fflush(stdout);
    }
  }
  if (!keyValue)
    std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Speed of PCM16Normalizer::convert on 20 ms buffers, by source format

void BM_Normalize20ms(benchmark::State& state) {
  const AudioFormat format{static_cast<SampleFormat>(state.range(2)),
                           static_cast<double>(state.range(0)),
                           static_cast<std::uint32_t>(state.range(1)), state.range(3) != 0};
  auto normalizer = PCM16Normalizer::create(format, std::nullopt);
  const auto frames = static_cast<std::uint32_t>(std::lround(format.sampleRateHz * kChunk_s));
  // One second of noise as 50 buffers, converted round and round.
  std::mt19937 random(3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  std::vector<std::unique_ptr<PCMBuffer>> buffers;
  for (int i = 0; i < 50; ++i) {
    auto buffer = PCMBuffer::create(format, frames);
    buffer->setFrameLength(frames);
    const std::size_t planeBytes = frames * format.bytesPerFramePerPlane();
    for (std::uint32_t p = 0; p < buffer->planeCount(); ++p) {
      for (std::size_t b = 0; b < planeBytes; b += 4) {
        // Floats in range for float formats; any bit pattern is a valid integer sample.
        const float value = sample(random);
        const std::uint32_t bits = static_cast<std::uint32_t>(byte(random)) * 0x01010101u;
        std::memcpy(buffer->plane(p) + b,
                    format.sampleFormat == SampleFormat::kFloat32 ? static_cast<const void*>(&value)
                                                                  : &bits,
                    std::min<std::size_t>(4, planeBytes - b));
      }
    }
    buffers.push_back(std::move(buffer));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto bytes = normalizer->convert(*buffers[next]);
    benchmark::DoNotOptimize(bytes);
    next = (next + 1) % buffers.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kChunk_s, benchmark::Counter::kIsRate);
}

constexpr auto kInt16 = static_cast<std::int64_t>(SampleFormat::kInt16);
constexpr auto kFloat32 = static_cast<std::int64_t>(SampleFormat::kFloat32);
BENCHMARK(BM_Normalize20ms)
    ->ArgNames({"rate", "channels", "format", "interleaved"})
    ->Args({48000, 1, kFloat32, 0})
    ->Args({48000, 2, kFloat32, 0})
    ->Args({44100, 2, kInt16, 1})
    ->Args({96000, 2, kFloat32, 0})
    ->Args({16000, 1, kInt16, 0});

}  // namespace
}  // namespace nimbel::bench

int main(int argc, char** argv) {
  bool skipQuality = false;
  bool keyValue = false;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--skip-quality") == 0) {
      skipQuality = true;
    } else if (std::strcmp(argv[i], "--key-value") == 0) {
      keyValue = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!skipQuality) {
    char pattern[] = "/tmp/nimbel-resampler-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    nimbel::bench::printQuality(pattern, keyValue);
    std::filesystem::remove_all(pattern);
  }
  if (keyValue) {
    return 0;
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
