#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace nimbel::pulse {

// When each frame of a record stream was captured, from the sound server's raw timing reports:
// a straight line of frame position against CLOCK_MONOTONIC, fitted robustly over the last few
// seconds of reports, so that the jitter of one report does not move it while a drift of the
// device's clock against ours is followed.
//
// A report says that frame `position_frames` of the stream was captured at `captured_ns`. The
// slope (nanoseconds per frame) is the median of the slopes between pairs of reports at least
// kMinPairSpan_ns apart (Theil-Sen), held within kMaxRateDeviation of the nominal rate, and
// nominal until the reports span kMinFitSpan_ns; the line's offset is the median of the
// reports' offsets along that slope.
//
// - A report whose position has not moved since the last one (a corked stream, a frozen server)
//   says nothing about when audio was captured: it is left out.
// - A position behind the last report's is a new stream: the line starts afresh.
// - kStepReports reports in a row that miss the line by more than kStepTolerance_ns on the same
//   side are a step (the server dropped or held back audio): the line starts afresh from them.
// - Times handed out never go back, whatever the line does.
//
// Not thread-safe: one owner (the sound server's loop thread).
class CaptureTimeFit {
 public:
  static constexpr std::uint64_t kWindow_ns = 6'000'000'000;
  static constexpr std::size_t kMaxReports = 80;
  static constexpr double kMaxRateDeviation = 0.01;
  static constexpr std::uint64_t kMinFitSpan_ns = 1'000'000'000;
  static constexpr std::uint64_t kMinPairSpan_ns = 250'000'000;
  static constexpr double kStepTolerance_ns = 15'000'000.0;
  static constexpr std::size_t kStepReports = 2;

  explicit CaptureTimeFit(std::uint32_t rate_hz);

  // Frame `position_frames` was captured at `captured_ns` (CLOCK_MONOTONIC).
  void report(std::int64_t position_frames, std::uint64_t captured_ns);
  // When frame `position_frames` was captured, on the line; never before a time handed out
  // earlier. Nothing before the first report.
  std::optional<std::uint64_t> capturedAt_ns(std::int64_t position_frames);
  // A new run of the same stream (a resume after a pause): the reports so far no longer hold.
  // Until the next report the old line still answers; times still never go back.
  void restart();

  // The fitted rate, in frames per second of CLOCK_MONOTONIC; the nominal rate before a fit.
  double fittedRate_hz() const { return 1e9 / slope_nsPerFrame_; }

 private:
  struct Report {
    std::int64_t position_frames;
    std::uint64_t captured_ns;
  };
  void refit();
  double lineAt_ns(std::int64_t position_frames) const;

  const double nominal_nsPerFrame_;
  std::deque<Report> reports_;
  std::optional<std::int64_t> lastPosition_frames_;
  bool restarting_ = false;
  // The line: time at anchor_frames_ plus the slope for each frame beyond it.
  std::optional<double> anchor_ns_;
  std::int64_t anchor_frames_ = 0;
  double slope_nsPerFrame_;
  std::size_t missesInARow_ = 0;
  int missSide_ = 0;
  std::uint64_t lastGiven_ns_ = 0;
};

}  // namespace nimbel::pulse
