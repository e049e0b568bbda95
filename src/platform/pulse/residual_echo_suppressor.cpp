/*
 * Scales each chunk by a gain taken from the share of its power that is not expected to be echo.
 * The gain glides from the one the previous chunk ended on, so chunks must come in order.
 */
#include "platform/pulse/residual_echo_suppressor.h"

#include <algorithm>
#include <cmath>

namespace nimbel::pulse {
namespace {
// The expected residual is taken this many times over (6 dB): the leak is an average.
constexpr double kOverestimate = 4.0;
}  // namespace

ResidualEchoSuppressor::ResidualEchoSuppressor(double floor_db, double easedFloor_db)
    : floor_(static_cast<float>(std::pow(10.0, floor_db / 20))),
      easedFloor_(static_cast<float>(std::pow(10.0, easedFloor_db / 20))) {}

void ResidualEchoSuppressor::process(float* chunk, std::size_t frames, double errorPower,
                                     double expectedResidual, bool echoPossible,
                                     bool nearRecently) {
  float target = 1.0f;
  if (echoPossible) {
    // This is a share of power, hence the root below: an error power of 1.0 with an expected
    // residual of 0.16 keeps 0.36, a gain of 0.6.
    const double kept =
        errorPower > 0.0 ? std::max(0.0, 1.0 - kOverestimate * expectedResidual / errorPower) : 0.0;
    target =
        std::clamp(static_cast<float>(std::sqrt(kept)), nearRecently ? easedFloor_ : floor_, 1.0f);
  }
  const float from = gain_;
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i + 1) / static_cast<float>(frames);
    chunk[i] *= from + (target - from) * t;
  }
  gain_ = target;
}

}  // namespace nimbel::pulse
