#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbel::testing {

// Speech from espeak-ng, kept as a WAV (for paplay) and as raw 16-bit mono at the rates the
// tests compare against (16 kHz, what frames carry) and play with (24 kHz voice packets).
struct Speech {
  std::string wavPath;
  std::vector<double> at16k;         // reference for the frames
  std::vector<std::uint8_t> pcm24k;  // s16le, what "voice-play" carries
};

bool speechToolsInstalled();

// Speaks `text` with `voice` into files under `folder`; throws when the tools fail.
Speech makeSpeech(const std::string& folder, const std::string& name, const std::string& voice,
                  const std::string& text);

// Where `reference` sits in `captured`: the lag (in samples) that maximises their cross
// correlation, looking only at lags where the whole reference fits.
std::size_t bestLag(const std::vector<double>& captured, const std::vector<double>& reference);

// Normalised correlation of `reference` against `captured` from `lag` on (1 = same shape).
double correlationAt(const std::vector<double>& captured, const std::vector<double>& reference,
                     std::size_t lag);

// Mean square of samples [from, to), clipped to the vector.
double meanSquare(const std::vector<double>& samples, std::size_t from, std::size_t to);

double decibels(double powerRatio);

// Power of `frequency_hz` in 16 kHz samples (Goertzel), over the last `count` samples.
double tonePower(const std::vector<double>& samples, double frequency_hz, std::size_t count);

}  // namespace nimbel::testing
