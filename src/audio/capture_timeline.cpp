#include "audio/capture_timeline.h"

#include <algorithm>

namespace nimbel {

CaptureTimeline::Placement CaptureTimeline::place(std::optional<double> captured_ms,
                                                  double arrival_ms, std::int64_t samples) {
  const double duration_ms = static_cast<double>(samples) / kSamplesPerMs;
  Placement placement;
  if (!captured_ms) {
    // Without a time from the platform nothing can be judged: the samples go on from where
    // the line stands, or end as they arrive.
    placement.firstSample_ms = std::max(next_ms_.value_or(arrival_ms - duration_ms), lastFirst_ms_);
    lastFirst_ms_ = placement.firstSample_ms;
    next_ms_ = placement.firstSample_ms + duration_ms;
    return placement;
  }
  const double reported_ms = *captured_ms;
  double first_ms = reported_ms;
  if (next_ms_) {
    const double error_ms = reported_ms - *next_ms_;
    if (error_ms > kJump_ms) {
      placement.jumped = true;  // a hole: the line goes where the platform says
    } else {
      // Behind the line the pull is bounded: the line slows down, it never steps back.
      first_ms = *next_ms_ + std::max(error_ms, -kJump_ms) * kFollow;
    }
  }
  first_ms = std::max(first_ms, lastFirst_ms_);
  placement.firstSample_ms = first_ms;
  if (first_ms + duration_ms > arrival_ms + kAheadTolerance_ms) {
    // Faster than real time: catch-up the line has no room for. It stays where it was.
    placement.stale = true;
    return placement;
  }
  placement.stale = arrival_ms - first_ms > staleAfter_ms_;
  lastFirst_ms_ = first_ms;
  next_ms_ = first_ms + duration_ms;
  return placement;
}

}  // namespace nimbel
