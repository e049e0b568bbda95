#include "platform/pulse/pulse_stream.h"

#include <cstring>

namespace nimbel::pulse {

pa_buffer_attr recordAttributes(const pa_sample_spec& spec, std::uint32_t fragment_ms) {
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // (uint32_t)-1: the server chooses
  attributes.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(fragment_ms) * PA_USEC_PER_MSEC, &spec));
  return attributes;
}

void releaseStream(pa_stream*& stream) {
  if (stream == nullptr) {
    return;
  }
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
    pa_stream_disconnect(stream);
  }
  pa_stream_unref(stream);
  stream = nullptr;
}

void releaseStreamLater(PulseConnection& connection, pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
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
  completion_ = [first = std::move(completion_),
                 second = std::move(completion)](std::optional<PlatformFailure> failure) {
    first(failure);
    second(failure);
  };
}

void PendingStart::answer(const std::optional<PlatformFailure>& failure) {
  if (CaptureStream::Completion start = take()) {
    start(failure);
  }
}

CaptureStream::Completion PendingStart::take() {
  CaptureStream::Completion taken = std::move(completion_);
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
