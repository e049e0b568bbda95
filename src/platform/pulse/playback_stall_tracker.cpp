#include "platform/pulse/playback_stall_tracker.h"

#include <cstdlib>

namespace nimbel::pulse {

void PlaybackStallTracker::underflowed() {
  stalled_ = true;
  stallStarting_ = true;
}

std::optional<std::int64_t> PlaybackStallTracker::observe(std::uint64_t now_ns,
                                                          std::uint64_t heard_us) {
  const auto lag_us =
      static_cast<std::int64_t>(now_ns / 1000) - static_cast<std::int64_t>(heard_us);
  if (!lag_us_) {
    lag_us_ = lag_us;
    return std::nullopt;
  }
  if (!stalled_) {
    // Outside a stall the lag follows the clock's wander, so that a later stall is measured
    // from where the clock stood just before it.
    lag_us_ = lag_us;
    return std::nullopt;
  }
  if (stallStarting_) {
    stallStarting_ = false;
    lastGrowth_ns_ = now_ns;
  }
  const std::int64_t growth_us = lag_us - *lag_us_;
  if (std::llabs(growth_us) >= settings_.minShift_us) {
    lag_us_ = lag_us;
    lastGrowth_ns_ = now_ns;
    return growth_us;
  }
  if (now_ns - lastGrowth_ns_ >= std::uint64_t(settings_.settle_ms) * 1000000u) {
    stalled_ = false;
  }
  return std::nullopt;
}

}  // namespace nimbel::pulse
