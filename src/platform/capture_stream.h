#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "platform/content_picker.h"
#include "platform/platform_failure.h"
#include "platform/serial_queue.h"

namespace nimbel {

// The audio a system-audio stream is asked for; the platform converts to it.
struct StreamConfiguration {
  std::uint32_t sampleRate_hz = 16000;
  std::uint32_t channelCount = 1;
};

// One chunk of a system-audio stream's audio as plain PCM, viewed in place: the samples belong
// to the stream and are valid only during the callback that delivers them.
struct SampleBuffer {
  AudioFormat format;
  std::uint32_t frameCount = 0;
  // The sample planes, format.planeCount() of them (one when interleaved, else one per
  // channel), each frameCount * format.bytesPerFramePerPlane() bytes. A buffer whose samples
  // could not be had carries none.
  std::vector<std::byte*> planes;
  // When the first sample was captured, in ticks of the platform's host clock; nothing when the
  // platform does not know.
  std::optional<std::uint64_t> captureHostTime;
};

// Receives the stream's audio, one sample buffer at a time, on the queue given to addOutput().
class CaptureStreamOutput {
 public:
  virtual ~CaptureStreamOutput() = default;
  virtual void streamDidOutput(const SampleBuffer& buffer) = 0;
};

// Hears that a running stream stopped on its own. Called on a thread the platform chooses.
class CaptureStreamDelegate {
 public:
  virtual ~CaptureStreamDelegate() = default;
  virtual void streamDidStop(const PlatformFailure& failure) = 0;
};

// A system-audio stream: records what the user chose in the content picker.
class CaptureStream {
 public:
  // Any thread, once: nothing on success, the failure otherwise.
  using Completion = std::function<void(std::optional<PlatformFailure> failure)>;

  virtual ~CaptureStream() = default;
  // Main thread. The stream's audio goes to `output` (held weakly) on `sampleQueue`. Throws
  // PlatformError when the output cannot be added.
  virtual void addOutput(std::weak_ptr<CaptureStreamOutput> output, SerialQueue& sampleQueue) = 0;
  // Main thread. After a successful start, sample buffers flow.
  virtual void startCapture(Completion completion) = 0;
  // Main thread. After a successful stop, no more sample buffers arrive.
  virtual void stopCapture(Completion completion) = 0;
};

// Makes capture streams. Main thread.
class CaptureStreamFactory {
 public:
  virtual ~CaptureStreamFactory() = default;
  // `delegate` is held weakly and hears when the stream stops on its own.
  virtual std::shared_ptr<CaptureStream> makeStream(
      std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
      std::weak_ptr<CaptureStreamDelegate> delegate) = 0;
};

}  // namespace nimbel
