#pragma once

#include <cstddef>

namespace nimbel::pulse {

// Keeps the echo out while the echo canceller's filter is still learning: at the start of a
// fresh process, and after the far end's alignment moved. Until the filter has taken the
// echo down by `convergedErle_db` over `convergedChunks` chunks in which the far end played,
// every chunk during which the far end plays, or played within the filter's tail, is
// attenuated by `guard_db`. Once converged it stays out of the way until reset(). A near
// speaker talking over the far end meanwhile keeps the estimate low, so the guard holds on
// (the user is cut at the very start rather than the echo let through). Single-threaded.
class ConvergenceGuard {
 public:
  struct Settings {
    double convergedErle_db = 20.0;
    int convergedChunks = 20;
    int tailChunks = 25;
    double guard_db = -120.0;
    // A far chunk quieter than this (RMS, full scale 1.0) is taken as silence.
    double farActiveRms = 0.001;
  };
  explicit ConvergenceGuard(const Settings& settings);

  // Per chunk: the aligned far reference, the microphone and the linear filter's output, all
  // `frames` long. Returns the gain to apply to the processed chunk.
  float observe(const float* far, const float* near, const float* residual, std::size_t frames);
  // The same from the chunk's powers (mean squares, full scale 1.0).
  float observe(double farPower, double nearPower, double residualPower);
  void reset();
  bool converged() const { return converged_; }

 private:
  const Settings settings_;
  const float guardGain_;
  bool converged_ = false;
  int sinceFar_chunks_ = 1 << 20;
  int goodChunks_ = 0;
  double nearPower_ = 0.0;
  double residualPower_ = 0.0;
};

}  // namespace nimbel::pulse
