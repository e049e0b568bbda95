/*
 * Turns timing reports into a line of capture time against frame position and reads times off it.
 * report() checks a new report against the line fitted from the earlier ones, trims the stored
 * reports to the window and calls refit(), which replaces slope and anchor. capturedAt_ns()
 * evaluates that line and holds the result at or above the last time it gave.
 */
#include "platform/pulse/capture_time_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nimbel::pulse {
namespace {

// The median of `values` (reordered); the mean of the two middle ones for an even count.
double median(std::vector<double>& values) {
  // Needs at least one value, as the middle one is read unconditionally.
  const auto middle = values.begin() + static_cast<long>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  const double upper = *middle;
  if (values.size() % 2 != 0) {
    return upper;
  }
  // nth_element leaves nothing greater than `upper` before it, so the largest of that part is the
  // lower middle: {4, 1, 3, 2} gives 3 and 2, hence 2.5.
  const double lower = *std::max_element(values.begin(), middle);
  return (lower + upper) / 2.0;
}

// `later` - `earlier` in nanoseconds, signed.
double difference_ns(std::uint64_t later, std::uint64_t earlier) {
  // The unsigned subtraction wraps and the cast makes it negative: 5 - 8 gives -3.
  return static_cast<double>(static_cast<std::int64_t>(later - earlier));
}

}  // namespace

CaptureTimeFit::CaptureTimeFit(std::uint32_t rate_hz)
    : nominal_nsPerFrame_(1e9 / static_cast<double>(std::max<std::uint32_t>(rate_hz, 1))),
      slope_nsPerFrame_(nominal_nsPerFrame_) {}

void CaptureTimeFit::report(std::int64_t position_frames, std::uint64_t captured_ns) {
  if (lastPosition_frames_ && position_frames == *lastPosition_frames_) {
    return;  // nothing captured since the last report: corked, or the server stands still
  }
  const bool newStream = lastPosition_frames_ && position_frames < *lastPosition_frames_;
  lastPosition_frames_ = position_frames;
  if (newStream || restarting_) {
    reports_.clear();
    restarting_ = false;
    missesInARow_ = 0;
    missSide_ = 0;
  }
  // After a clear the old anchor is still set; the check for stored reports keeps the first report
  // of a new line from being measured against the old one.
  if (anchor_ns_ && !reports_.empty()) {
    const double miss_ns = static_cast<double>(captured_ns) - lineAt_ns(position_frames);
    const int side = miss_ns > kStepTolerance_ns ? 1 : (miss_ns < -kStepTolerance_ns ? -1 : 0);
    if (side == 0) {
      missesInARow_ = 0;
    } else if (side == missSide_) {
      ++missesInARow_;
    } else {
      missesInARow_ = 1;
    }
    missSide_ = side;
    if (missesInARow_ >= kStepReports) {
      // The line moved: only the reports that kept missing it still hold.
      const std::size_t keep = std::min(reports_.size(), kStepReports - 1);
      // The current report is not stored yet, so with kStepReports at 2 one earlier miss stays and
      // the current one joins it below.
      reports_.erase(reports_.begin(), reports_.end() - static_cast<long>(keep));
      missesInARow_ = 0;
      missSide_ = 0;
    }
  }
  reports_.push_back({position_frames, captured_ns});
  // The newest report is 0 ns from itself, so the loop leaves at least that one for refit().
  while (reports_.size() > kMaxReports || difference_ns(captured_ns, reports_.front().captured_ns) >
                                              static_cast<double>(kWindow_ns)) {
    reports_.pop_front();
  }
  refit();
}

void CaptureTimeFit::refit() {
  const Report& newest = reports_.back();
  double slope = nominal_nsPerFrame_;
  const double span_ns =
      static_cast<double>(newest.position_frames - reports_.front().position_frames) *
      nominal_nsPerFrame_;
  if (reports_.size() >= 3 && span_ns >= static_cast<double>(kMinFitSpan_ns)) {
    // At 48 kHz this is 12000 frames. Stored positions strictly increase, so the divisor below is
    // positive.
    const double minPair_frames = static_cast<double>(kMinPairSpan_ns) / nominal_nsPerFrame_;
    std::vector<double> slopes;
    slopes.reserve(reports_.size() * (reports_.size() - 1) / 2);
    for (std::size_t i = 0; i < reports_.size(); ++i) {
      for (std::size_t j = i + 1; j < reports_.size(); ++j) {
        const auto frames =
            static_cast<double>(reports_[j].position_frames - reports_[i].position_frames);
        if (frames >= minPair_frames) {
          slopes.push_back(difference_ns(reports_[j].captured_ns, reports_[i].captured_ns) /
                           frames);
        }
      }
    }
    if (!slopes.empty()) {
      slope = std::clamp(median(slopes), nominal_nsPerFrame_ * (1.0 - kMaxRateDeviation),
                         nominal_nsPerFrame_ * (1.0 + kMaxRateDeviation));
    }
  }
  std::vector<double> offsets;
  offsets.reserve(reports_.size());
  for (const Report& report : reports_) {
    // How far each report lies off a line through the newest one: offsets of 0, 2 and 3 ms put the
    // anchor 2 ms after the newest report's time.
    offsets.push_back(difference_ns(report.captured_ns, newest.captured_ns) -
                      slope * static_cast<double>(report.position_frames - newest.position_frames));
  }
  slope_nsPerFrame_ = slope;
  anchor_frames_ = newest.position_frames;
  anchor_ns_ = static_cast<double>(newest.captured_ns) + median(offsets);
}

// Needs the anchor set; both callers check it first.
double CaptureTimeFit::lineAt_ns(std::int64_t position_frames) const {
  return *anchor_ns_ + slope_nsPerFrame_ * static_cast<double>(position_frames - anchor_frames_);
}

std::optional<std::uint64_t> CaptureTimeFit::capturedAt_ns(std::int64_t position_frames) {
  if (!anchor_ns_) {
    return std::nullopt;
  }
  const double line_ns = std::max(0.0, lineAt_ns(position_frames));
  lastGiven_ns_ = std::max(lastGiven_ns_, static_cast<std::uint64_t>(std::llround(line_ns)));
  return lastGiven_ns_;
}

// Only raises a flag: report() clears the old reports once the position has moved, so an unmoved
// report does not use the restart up.
void CaptureTimeFit::restart() {
  restarting_ = true;
}

}  // namespace nimbel::pulse
