#pragma once

#include <cstddef>

namespace nimbel::pulse {

// Takes what the linear filter leaves of the echo out of its error signal, chunk by chunk:
// the gain is what remains of the error once the expected residual echo (over-estimated by
// a margin) is taken from it, so it falls to `floor_db` where only echo is left and stays
// near 1 where a near speaker dominates. Gains glide across each chunk, so no step is heard.
// Single-threaded.
class ResidualEchoSuppressor {
 public:
  ResidualEchoSuppressor(double floor_db, double easedFloor_db);

  // In place on `chunk`, whose power is `errorPower`; `expectedResidual` from the double-talk
  // detector, `echoPossible` false lets the chunk through; `nearRecently` (a near speaker is
  // talking over the far end) keeps the gain at or above `easedFloor_db`.
  void process(float* chunk, std::size_t frames, double errorPower, double expectedResidual,
               bool echoPossible, bool nearRecently);
  float gain() const { return gain_; }

 private:
  const float floor_;
  const float easedFloor_;
  float gain_ = 1.0f;
};

}  // namespace nimbel::pulse
