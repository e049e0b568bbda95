/*
 * Keeps two run counters, one of windows without an echo and one of windows agreeing on its delay,
 * and changes the verdict when a run is long enough. addFarEnd() fills the history that observe()
 * lets the estimator correlate, so the far chunk goes in first. Between the thresholds the last
 * verdict stands.
 */
#include "platform/pulse/echo_presence_detector.h"

#include <cstdlib>

namespace nimbel::pulse {
namespace {
// Delays searched: what the server holds of the playback and the recording at their largest.
constexpr int kPresenceMaxDelay_ms = 1000;
// Echo findings this close (4 ms) are the same path.
constexpr int kSamePath_ms = 4;
}  // namespace

EchoPresenceDetector::EchoPresenceDetector(const Settings& settings)
    : settings_(settings),
      far_(settings.farRate_hz, settings.nearRate_hz,
           static_cast<std::size_t>(settings.nearRate_hz) * 2),
      delay_(EchoDelayEstimator::Settings{.rate_hz = settings.nearRate_hz,
                                          .maxDelay_ms = kPresenceMaxDelay_ms}) {}

void EchoPresenceDetector::addFarEnd(const float* samples, std::size_t frames) {
  far_.add(samples, frames);
}

void EchoPresenceDetector::observe(const float* samples, std::size_t frames) {
  delay_.observe(samples, frames, far_);
  if (delay_.windows() == windowsTaken_) {
    return;
  }
  windowsTaken_ = delay_.windows();
  switch (delay_.lastFinding()) {
    case EchoDelayEstimator::Finding::kNothing:
      return;
    case EchoDelayEstimator::Finding::kNoEcho:
      agreeingEchoWindows_ = 0;
      // Windows with nothing to tell leave both runs as they were. With the default of 8, the
      // eighth window without an echo makes it absent.
      if (++noEchoWindows_ >=
          (echoFound_ ? settings_.absentAfterEchoWindows : settings_.absentWindows)) {
        absent_ = true;
      }
      return;
    case EchoDelayEstimator::Finding::kEcho:
      break;
  }
  noEchoWindows_ = 0;
  const std::int64_t found = delay_.lastFound_frames();
  // Compared with the finding just before, not the first of the run: at 16000 Hz they may be 64
  // frames apart.
  const bool samePath =
      agreeingEchoWindows_ > 0 && std::llabs(found - echoAt_frames_) <=
                                      std::int64_t{settings_.nearRate_hz} * kSamePath_ms / 1000;
  agreeingEchoWindows_ = samePath ? agreeingEchoWindows_ + 1 : 1;
  echoAt_frames_ = found;
  if (agreeingEchoWindows_ >= settings_.presentWindows) {
    absent_ = false;
    echoFound_ = true;
  }
}

}  // namespace nimbel::pulse
