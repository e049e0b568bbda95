#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbel {

// Keeps the far end of an echo canceller true to what the speaker played, and says which
// delay to report with each microphone chunk. Bookkeeping on stream positions only: no clock
// is read, so it runs the same on recorded figures as on a live server.
//
// The far end is what is written to the playback stream, fed as it is written; the echo
// follows it by the playback buffer plus the recording latency, which the canceller's filter
// covers. When the playback stream runs dry (the writer was late) the server plays silence
// and resumes later: what was written after that point is heard late by the length of the
// gap. The gap is measured in microphone frames recorded between the server's "underflow" and
// "started" notices (both streams run on the server's clock), and inserted into the far end
// as silence, ahead of the audio written meanwhile, which is held back until then.
//
// One thread: whichever delivers the stream callbacks (the sound server's loop thread).
class EchoAlignment {
 public:
  EchoAlignment(std::uint32_t nearRate_hz, std::uint32_t farRate_hz);

  // Delay, in ms, to report with a microphone chunk given the streams' reported latencies.
  // Those figures start with a transient of hundreds of ms that would put the echo before the
  // start of the canceller's filter; the delay that matters is the playback buffer plus one
  // record fragment, so the report is bounded by kMaxReportedDelay_ms.
  static int reportedDelay_ms(std::uint64_t recordLatency_us, std::uint64_t playbackLatency_us);
  static constexpr int kMaxReportedDelay_ms = 50;

  // `frames` mono far-end samples were written to the playback stream.
  void written(const float* samples, std::size_t frames);
  // `frames` microphone frames were recorded (at the near rate), in stream order with the
  // notices below.
  void recorded(std::size_t frames);
  // The server found the playback stream empty and plays silence in its place.
  void underflow();
  // The server plays the stream's audio (first start, or the end of an underflow).
  void started();
  // A new stream, or one flushed: forget what was held and any gap being measured.
  void reset();

  // Far-end samples ready for the canceller, in order; the caller feeds and clears them.
  std::vector<float>& farEnd() { return farEnd_; }

  // Far-end samples held back while a gap is measured (for tests and reports).
  std::size_t held_frames() const { return held_.size(); }
  // Silence inserted into the far end so far, in far-end frames.
  std::uint64_t inserted_frames() const { return inserted_frames_; }

  // Longest gap held for, in ms: a stream that never restarts (corked, gone) must not hold
  // the far end without bound; past it the held audio is released without a gap.
  static constexpr std::uint32_t kMaxHeld_ms = 1000;

 private:
  void release(std::uint64_t silence_frames);

  const std::uint32_t nearRate_hz_;
  const std::uint32_t farRate_hz_;
  bool playing_ = false;       // the server has started the stream at least once
  bool underflowing_ = false;  // between an underflow and the next start
  std::uint64_t gapNear_frames_ = 0;
  std::vector<float> held_;
  std::vector<float> farEnd_;
  std::uint64_t inserted_frames_ = 0;
};

}  // namespace nimbel
