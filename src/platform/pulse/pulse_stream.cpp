/*
 * Sizes record streams, works out when their audio was captured, lets streams go, and keeps the
 * answer owed to a start. RecordTimeLine follows one stream: timing reports arrive in its callback
 * and feed the fit, while the read path asks for the capture time of the next frame, which also
 * requests the next report, and then counts what it drops. PendingStart joins overlapping starts
 * into one completion and empties itself before calling it.
 */
#include "platform/pulse/pulse_stream.h"

#include <cstring>

#include "platform/pulse/monotonic_host_clock.h"

namespace nimbel::pulse {

// At 48000 Hz with two float channels, 20 ms is 960 frames of 8 bytes, so fragsize becomes 7680.
pa_buffer_attr recordAttributes(const pa_sample_spec& sampleFormat, std::uint32_t fragment_ms) {
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server chooses
  attributes.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_ms) * PA_USEC_PER_MSEC, &sampleFormat));
  return attributes;
}

namespace {

// The frame size of `stream` as the server granted it; zero when it is not known.
std::size_t frameBytes(pa_stream* stream) {
  const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
  // Callers divide by this, so they check for zero first.
  return format != nullptr ? pa_frame_size(format) : 0;
}

}  // namespace

// Replacing the fit drops the reports of an earlier stream, and zeroing the time last asked makes
// the first read request a report at once. The callback keeps a plain pointer to this object.
void RecordTimeLine::follow(pa_stream* stream) {
  stream_ = stream;
  const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
  fit_.emplace(format != nullptr ? format->rate : 1);
  nextRead_frames_ = 0;
  lastAsked_ns_ = 0;
  pa_stream_set_latency_update_callback(stream, &RecordTimeLine::onTimingReport, this);
}

// The read position stays, as it is still the same stream; before follow() there is no fit and
// nothing happens.
void RecordTimeLine::restart() {
  if (fit_) {
    fit_->restart();
  }
}

void RecordTimeLine::onTimingReport(pa_stream* stream, void* userdata) {
  auto* self = static_cast<RecordTimeLine*>(userdata);
  const std::size_t frame = frameBytes(stream);
  // A corked or suspended stream stands still, so its report would bend the line.
  if (stream != self->stream_ || !self->fit_ || frame == 0 ||
      pa_stream_get_state(stream) != PA_STREAM_READY || pa_stream_is_corked(stream) != 0 ||
      pa_stream_is_suspended(stream) != 0) {
    return;
  }
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  // Before the first frame is written the stream may not run yet: nothing to learn.
  if (timing == nullptr || timing->write_index_corrupt != 0 || timing->write_index <= 0) {
    return;
  }
  // The report was made its transport time before it arrived (now). The frame at the write
  // index was captured the source's latency before the report; for a monitor, the latency of
  // the sink it monitors is taken off again, since a sink's audio is heard that much after the
  // monitor sees it.
  const auto reported_ns = static_cast<std::int64_t>(monotonicNanoseconds()) -
                           static_cast<std::int64_t>(timing->transport_usec) * 1000;
  // With 30 ms of source latency, 10 ms of sink latency and 2 ms of transport, a report arriving
  // at 10.000 s was made at 9.998 s, and its frame dates from 9.978 s.
  const std::int64_t age_ns = (static_cast<std::int64_t>(timing->source_usec) -
                               static_cast<std::int64_t>(timing->sink_usec)) *
                              1000;
  // A negative time would wrap to a huge value in the unsigned cast below.
  if (reported_ns - age_ns < 0) {
    return;
  }
  self->fit_->report(timing->write_index / static_cast<std::int64_t>(frame),
                     static_cast<std::uint64_t>(reported_ns - age_ns));
}

std::optional<std::uint64_t> RecordTimeLine::nextReadCaptured_ns() {
  const std::size_t frame = stream_ != nullptr ? frameBytes(stream_) : 0;
  if (!fit_ || frame == 0) {
    return std::nullopt;
  }
  if (const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
      timing != nullptr && timing->read_index_corrupt == 0 && timing->read_index >= 0) {
    // A valid read index, in bytes, replaces the count kept by dropped(), which carries the
    // position on when there is none.
    nextRead_frames_ = timing->read_index / static_cast<std::int64_t>(frame);
  }
  const std::uint64_t now_ns = monotonicNanoseconds();
  if (now_ns - lastAsked_ns_ >= kReportPeriod_ms * 1000000u) {
    lastAsked_ns_ = now_ns;
    // No completion callback is given: the answer comes through onTimingReport(), so this call
    // still uses the earlier reports.
    if (pa_operation* operation = pa_stream_update_timing_info(stream_, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  return fit_->capturedAt_ns(nextRead_frames_);
}

void RecordTimeLine::dropped(std::size_t bytes) {
  if (stream_ != nullptr) {
    if (const std::size_t frame = frameBytes(stream_); frame != 0) {
      nextRead_frames_ += static_cast<std::int64_t>(bytes / frame);
    }
  }
}

// The callbacks go first, since disconnecting changes the state and would call back into the
// owner. A stream that never connected, or has already failed, is only unreferenced.
void releaseStream(pa_stream*& stream) {
  if (stream == nullptr) {
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
  stream = nullptr;
}

// The pointer comes by value, so the caller clears its own copy. Nothing is disconnected here.
void releaseStreamLater(PulseConnection& connection, pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
  connection.runLater([stream] { pa_stream_unref(stream); });
}

void answerOnMainQueue(MainQueue& mainQueue, CaptureStream::Completion completion,
                       std::optional<PlatformFailure> failure) {
  mainQueue.post(
      [completion = std::move(completion), failure = std::move(failure)] { completion(failure); });
}

void PendingStart::add(CaptureStream::Completion completion) {
  if (!completion_) {
    completion_ = std::move(completion);
    return;
  }
  // Nesting keeps the order: after starts A, B and C the completion calls A and B through the
  // inner pair, then C.
  completion_ = [first = std::move(completion_),
                 second = std::move(completion)](std::optional<PlatformFailure> failure) {
    first(failure);
    second(failure);
  };
}

void PendingStart::answer(const std::optional<PlatformFailure>& failure) {
  // Taken before it is called, so a completion that starts again finds nothing pending.
  if (CaptureStream::Completion start = take()) {
    start(failure);
  }
}

CaptureStream::Completion PendingStart::take() {
  CaptureStream::Completion taken = std::move(completion_);
  // A moved-from completion need not test as empty, and the bool operator relies on that.
  completion_ = nullptr;
  return taken;
}

void PendingStart::answerStopped(MainQueue& mainQueue) {
  if (CaptureStream::Completion start = take()) {
    answerOnMainQueue(mainQueue, std::move(start),
                      PlatformFailure{failureKind(PA_ERR_KILLED), pa_strerror(PA_ERR_KILLED)});
  }
}

}  // namespace nimbel::pulse
