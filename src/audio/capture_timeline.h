#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace nimbel {

// The time line of one capture source: turns the capture time the platform gives for each
// converted chunk (when its first sample was captured, in milliseconds since the capture's
// start) into a smooth line that never goes back, and tells which chunks arrive too late to be
// heard as new audio.
//
// The platform's times jitter by a few milliseconds (they come from the sound server's latency
// figures); the line follows the samples themselves and leans a little towards each reported
// time, so that a slow drift between the device's clock and the process's clock is followed
// while frame times stay 100 ms apart. A reported time further ahead than kJump_ms is a hole
// (a stall, a dropped stretch): the line jumps there. A reported time behind the line slows
// the line by at most kJump_ms * kFollow a chunk; the line never goes back.
//
// A chunk whose first sample is older than `staleAfter_ms` when it arrives is stale: audio
// from a stall that the server hands over in a burst, or buffered beyond the writer's bounds.
// So is a chunk that would put the line ahead of its own arrival (a source cannot deliver
// faster than real time; a burst of catch-up audio does). A stale chunk is not to be framed;
// the line still counts its samples, so the stamps of later frames show the hole.
//
// One capture path's thread; no lock.
class CaptureTimeline {
 public:
  static constexpr double kJump_ms = 40.0;
  // How far the line moves towards each reported time: about half a second of 20 ms chunks to
  // settle.
  static constexpr double kFollow = 1.0 / 16.0;
  // How far ahead of its own arrival the line may run before a chunk counts as catch-up: the
  // jitter of the reported times, well within.
  static constexpr double kAheadTolerance_ms = 100.0;
  static constexpr double kSamplesPerMs = 16.0;  // the converted rate, 16 kHz

  explicit CaptureTimeline(double staleAfter_ms) : staleAfter_ms_(staleAfter_ms) {}

  struct Placement {
    double firstSample_ms = 0.0;  // on the line, never below an earlier chunk's
    bool stale = false;           // drop it: too old, or catch-up beyond real time
    bool jumped = false;          // a hole lies before it: a part-filled frame is not continued
  };

  // A chunk of `samples` converted samples whose first sample was captured at `captured_ms`
  // and which arrived at `arrival_ms`. Without a captured time the chunk follows on (or, first,
  // ends as it arrives) and is never stale.
  Placement place(std::optional<double> captured_ms, double arrival_ms, std::int64_t samples);

  // A new run of the source within one capture (a resume, another stream): the line starts
  // afresh at the next reported time, never below where it stood.
  void newRun() { next_ms_.reset(); }
  // A new capture, whose times count from its own start.
  void newCapture() {
    next_ms_.reset();
    lastFirst_ms_ = kNoFloor;
  }

 private:
  static constexpr double kNoFloor = -std::numeric_limits<double>::infinity();
  const double staleAfter_ms_;
  std::optional<double> next_ms_;   // where the next chunk's first sample stands on the line
  double lastFirst_ms_ = kNoFloor;  // never goes back within a capture
};

}  // namespace nimbel
