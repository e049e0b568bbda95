/*
 * Takes the offset from the first estimate, then moves it only after an unbroken run of estimates
 * beyond the tolerance.
 */
#include "platform/pulse/echo_alignment.h"

#include <cstdlib>

namespace nimbel::pulse {

bool EchoAlignment::observe(std::int64_t nearEnd_frames,
                            std::optional<std::int64_t> heardFar_frames) {
  if (!heardFar_frames) {
    // A chunk without an estimate breaks the run.
    away_chunks_ = 0;
    return false;
  }
  const std::int64_t candidate = *heardFar_frames + lead_frames_ - nearEnd_frames;
  if (!offset_frames_) {
    offset_frames_ = candidate;
    return true;
  }
  if (std::llabs(candidate - *offset_frames_) <= tolerance_frames_) {
    away_chunks_ = 0;
    return false;
  }
  if (++away_chunks_ < confirmChunks_) {
    return false;
  }
  away_chunks_ = 0;
  // The run's estimates need not agree with each other; the latest wins.
  offset_frames_ = candidate;
  return true;
}

}  // namespace nimbel::pulse
