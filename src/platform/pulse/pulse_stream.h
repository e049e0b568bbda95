#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/main_queue.h"
#include "platform/pulse/capture_time_fit.h"
#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

// What every stream of this backend shares: how it is sized, and how it is let go.

// The fragment the server hands a record stream at a time: small, or it collects about two
// seconds before it hands anything over.
inline constexpr std::uint32_t kFragment_ms = 20;

// Loop thread. Buffer attributes for a record stream in `sampleFormat` with fragments of
// `fragment_ms`; the server picks every other value.
pa_buffer_attr recordAttributes(const pa_sample_spec& sampleFormat,
                                std::uint32_t fragment_ms = kFragment_ms);

// Loop thread, lock held. Silences the stream's callbacks, disconnects it and releases it; sets
// `stream` to null. Nothing happens for a null stream.
void releaseStream(pa_stream*& stream);

// Loop thread, inside one of the stream's own callbacks, which must not release it: silences its
// callbacks now and releases it on the loop's next turn.
void releaseStreamLater(PulseConnection& connection, pa_stream* stream);

// Answers `completion` on the main queue: for answers known at once, never inside the call.
void answerOnMainQueue(MainQueue& mainQueue, CaptureStream::Completion completion,
                       std::optional<PlatformFailure> failure = std::nullopt);

// The answer a system-audio stream owes its start: starts that overlap share it, and it is given
// once. Loop thread, lock held.
class PendingStart {
 public:
  explicit operator bool() const { return static_cast<bool>(completion_); }
  // Owes `completion` the answer; a start already pending shares its answer with it.
  void add(CaptureStream::Completion completion);
  // Answers every start owed, now; owes nothing after. Nothing happens when none is owed.
  void answer(const std::optional<PlatformFailure>& failure);
  // Owes nothing after; the caller answers (or drops) what it gets, outside the lock.
  CaptureStream::Completion take();
  // A stop came first: the owed start is answered as failed on the main queue, ahead of the
  // stop's own answer.
  void answerStopped(MainQueue& mainQueue);

 private:
  CaptureStream::Completion completion_;
};

// When the audio of one record stream was captured, from the server's raw timing reports (the
// write index, the source's and the monitored sink's latency, the transport time) fitted into
// one line over the last seconds (CaptureTimeFit), rather than the client library's
// interpolated latency, which on PipeWire's pulse server wanders by tens of milliseconds.
// It asks the server for a report every kReportPeriod_ms while the stream delivers.
// Loop thread, lock held; the object must stay where it is while it follows a stream.
class RecordTimeLine {
 public:
  static constexpr std::uint64_t kReportPeriod_ms = 100;

  // Follows the record stream `stream`, ready or not; what was known of an earlier stream goes.
  // releaseStream() lets go of it.
  void follow(pa_stream* stream);
  // The same stream runs again after a pause: the reports from before no longer hold.
  void restart();
  // In the read callback, before a peek or between peek and drop: when the first frame the peek
  // gives was captured (CLOCK_MONOTONIC, nanoseconds); nothing until the server has reported.
  std::optional<std::uint64_t> nextReadCaptured_ns();
  // After each drop of a peeked `bytes`.
  void dropped(std::size_t bytes);

 private:
  static void onTimingReport(pa_stream* stream, void* self);

  pa_stream* stream_ = nullptr;
  std::optional<CaptureTimeFit> fit_;
  // The stream position of the next frame to peek, kept between the server's reports.
  std::int64_t nextRead_frames_ = 0;
  std::uint64_t lastAsked_ns_ = 0;
};

}  // namespace nimbel::pulse
