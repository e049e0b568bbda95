#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/microphone_stream.h"

namespace nimbel {

// How a capture's frames are timed: fixed by its start.
struct CaptureTimes {
  bool stamped = false;      // frames carry "captureTimeMs"
  std::uint64_t origin = 0;  // host time of the start, from which the times count
};

// What a capture source (the microphone, the system audio) asks of the capture service that
// owns it: whether the capture lives, its end, and the lines and steps that span both sources.
class CaptureSourceHost {
 public:
  // A source that has delivered frames and then delivers none for this long is reported as
  // audio that does not arrive.
  static constexpr std::chrono::milliseconds kStallAfter{2000};

  // Any thread.
  virtual bool isActive() = 0;
  virtual bool isPaused() = 0;
  // Whether `capture` is the capture running now: a deferred step or platform answer for a
  // capture that has ended (even if a newer one runs) must end silently.
  virtual bool isLiveCapture(std::uint64_t capture) = 0;
  // The number of the running capture, or nothing when idle.
  virtual std::optional<std::uint64_t> liveCapture() = 0;
  virtual CaptureTimes captureTimes() = 0;
  // The host, which owns its sources: a deferred step holds it (weakly unless it must outlive
  // the host's last owner) to keep the source it calls alive.
  virtual std::shared_ptr<void> lifetime() = 0;
  virtual std::weak_ptr<void> weakLifetime() = 0;

  // Main thread.
  // The host's last word is "pause" (answered or not).
  virtual bool pauseWanted() const = 0;
  virtual bool hasMicrophoneStream() const = 0;
  // Writes the error, then ends the capture without a "stopped" line.
  virtual void failCapture(const std::string& message) = 0;
  virtual void stop(bool reportStatus, std::optional<std::string> message) = 0;
  virtual void writeBareStatus(const char* state) = 0;
  // The system stream's pause or resume has been answered: the host brings it on to what the
  // host last asked for.
  virtual void systemStreamSettled() = 0;
  // A new system stream runs: the host resumes what a pause held and says so. False when the
  // microphone could not resume (the capture stays paused).
  virtual bool systemStreamStarted() = 0;

 protected:
  ~CaptureSourceHost() = default;
};

// Milliseconds from `origin` to `hostTime` on the host clock, negative before it.
inline double millisecondsSince(const HostClock& clock, std::uint64_t origin,
                                std::uint64_t hostTime) {
  return hostTime >= origin ? clock.secondsForHostTime(hostTime - origin) * 1000.0
                            : -clock.secondsForHostTime(origin - hostTime) * 1000.0;
}

// Whether a source's last frame is older than kStallAfter; false before its first frame.
inline bool stalledSince(const HostClock& clock, const std::optional<std::uint64_t>& frameAt) {
  if (!frameAt) {
    return false;
  }
  const std::uint64_t now = clock.nowHostTime();
  const double stallAfter_s = std::chrono::duration<double>(CaptureSourceHost::kStallAfter).count();
  return now > *frameAt && clock.secondsForHostTime(now - *frameAt) >= stallAfter_s;
}

}  // namespace nimbel
