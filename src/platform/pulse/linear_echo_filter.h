#pragma once

#include <complex>
#include <cstddef>
#include <vector>

struct kiss_fftr_state;

namespace nimbel::pulse {

// The linear part of echo cancellation: a partitioned-block frequency-domain adaptive filter
// (overlap-save, constrained, normalised per bin) that learns the path from the far-end
// reference to the microphone and subtracts its estimate of the echo. A near speaker talking
// over the far end passes untouched; what is left of the echo is for a residual echo
// suppressor. Works on chunks of chunk_frames() samples, no delay of its own. Single-threaded.
class LinearEchoFilter {
 public:
  // The filter spans `partitions` chunks.
  LinearEchoFilter(std::size_t chunk_frames, int partitions);
  ~LinearEchoFilter();
  LinearEchoFilter(const LinearEchoFilter&) = delete;
  LinearEchoFilter& operator=(const LinearEchoFilter&) = delete;

  // `near`: the microphone; `far`: the reference aligned to it, both chunk_frames() long.
  // Writes the microphone less the estimated echo to `error` and the estimate to `echo`.
  void process(const float* near, const float* far, float* error, float* echo);
  // Takes a far chunk into the filter's span without filtering: after the far end's alignment
  // moved, the span is refilled from the new position so that the learnt path applies at once.
  void pushFar(const float* far);
  // Then learns from that chunk's error. `adaptation` in [0, 1] scales the step: 0 holds the
  // filter (a near speaker would otherwise teach it the wrong path).
  void learn(float adaptation);
  // Forgets the learnt path (after the alignment moved).
  void reset();

  std::size_t chunk_frames() const { return chunk_frames_; }

 private:
  using Spectrum = std::vector<std::complex<float>>;
  void forward(const std::vector<float>& time, Spectrum& spectrum);
  void inverse(const Spectrum& spectrum, std::vector<float>& time);

  const std::size_t chunk_frames_;
  const std::size_t bins_;
  kiss_fftr_state* forward_;
  kiss_fftr_state* inverse_;
  std::vector<float> previousFar_;
  std::vector<Spectrum> farSpectra_;  // newest at farHead_
  std::size_t farHead_ = 0;
  std::vector<Spectrum> weights_;
  std::vector<float> farPower_;
  std::vector<float> time_;
  Spectrum spectrum_;
  Spectrum errorSpectrum_;
  std::vector<float> error_;
};

}  // namespace nimbel::pulse
