#pragma once

#include <time.h>

#include <cstdint>

#include "platform/microphone_stream.h"

namespace nimbel::pulse {

// CLOCK_MONOTONIC in nanoseconds; any thread.
inline std::uint64_t monotonicNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Host time of this platform: one tick is one nanosecond of CLOCK_MONOTONIC. Any thread.
class MonotonicHostClock final : public HostClock {
 public:
  std::uint64_t nowHostTime() const override { return monotonicNanoseconds(); }
  double secondsForHostTime(std::uint64_t ticks) const override {
    return static_cast<double>(ticks) * 1e-9;
  }
};

}  // namespace nimbel::pulse
