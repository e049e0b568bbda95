/*
 * Decides from chunk powers whether a chunk is attenuated or passed unchanged. observe() smooths
 * the near and residual powers while the far end plays and counts consecutive chunks with enough
 * reduction; enough of them latch convergence until reset().
 */
#include "platform/pulse/convergence_guard.h"

#include <cmath>

namespace nimbel::pulse {
namespace {
double power(const float* samples, std::size_t frames) {
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    sum += double(samples[i]) * samples[i];
  }
  return frames > 0 ? sum / double(frames) : 0.0;
}
// Smoothing of the powers over about 100 ms of 10 ms chunks.
constexpr double kSmoothing = 0.1;
}  // namespace

ConvergenceGuard::ConvergenceGuard(const Settings& settings)
    : settings_(settings), guardGain_(static_cast<float>(std::pow(10.0, settings.guard_db / 20))) {}

float ConvergenceGuard::observe(const float* far, const float* near, const float* residual,
                                std::size_t frames) {
  return observe(power(far, frames), power(near, frames), power(residual, frames));
}

float ConvergenceGuard::observe(double farPower, double nearPower, double residualPower) {
  if (converged_) {
    return 1.0f;
  }
  // The power is a mean square, so the RMS limit is squared: 0.001 becomes 0.000001.
  const bool farActive = farPower > settings_.farActiveRms * settings_.farActiveRms;
  sinceFar_chunks_ = farActive ? 0 : sinceFar_chunks_ + 1;
  if (farActive) {
    nearPower_ += kSmoothing * (nearPower - nearPower_);
    residualPower_ += kSmoothing * (residualPower - residualPower_);
    // A power ratio, hence the division by 10: 20 dB is a factor of 100. One chunk short of it
    // restarts the count.
    const double threshold = std::pow(10.0, settings_.convergedErle_db / 10);
    goodChunks_ = nearPower_ > residualPower_ * threshold ? goodChunks_ + 1 : 0;
    if (goodChunks_ >= settings_.convergedChunks) {
      converged_ = true;
      return 1.0f;
    }
  }
  return sinceFar_chunks_ <= settings_.tailChunks ? guardGain_ : 1.0f;
}

void ConvergenceGuard::reset() {
  converged_ = false;
  // Far beyond the tail, so nothing is attenuated until the far end plays.
  sinceFar_chunks_ = 1 << 20;
  goodChunks_ = 0;
  nearPower_ = 0.0;
  residualPower_ = 0.0;
}

}  // namespace nimbel::pulse
