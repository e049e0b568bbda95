#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/main_queue.h"
#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

// What every stream of this backend shares: how it is sized, and how it is let go.

// The fragment the server hands a record stream at a time: small, or it collects about two
// seconds before it hands anything over.
inline constexpr std::uint32_t kFragment_ms = 20;

// Loop thread. Buffer attributes for a record stream of `spec` with fragments of `fragment_ms`;
// the server picks every other value.
pa_buffer_attr recordAttributes(const pa_sample_spec& spec,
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

// One delivery of interleaved float samples, owned by the task that delivers it and viewed in
// place.
class PulseSampleBuffer final : public SampleBuffer {
 public:
  PulseSampleBuffer(const AudioFormat& format, std::int64_t frames, std::byte* samples)
      : format_(format), frames_(frames), samples_(samples) {}
  std::optional<AudioFormat> formatDescription() const override { return format_; }
  std::int64_t sampleCount() const override { return frames_; }
  std::optional<std::vector<std::byte*>> audioBufferList() const override {
    return std::vector<std::byte*>{samples_};
  }

 private:
  AudioFormat format_;
  std::int64_t frames_;
  std::byte* samples_;
};

}  // namespace nimbel::pulse
