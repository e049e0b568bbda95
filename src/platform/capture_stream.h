#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "platform/content_picker.h"
#include "platform/serial_queue.h"

namespace nimbel {

// A failure of the capture stream, with the platform's own words for it.
class CaptureStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the stream is asked for. Only the audio is used; the picture settings are kept small.
struct StreamConfiguration {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t queueDepth = 3;
  bool capturesAudio = true;
  std::uint32_t sampleRate_hz = 16000;
  std::uint32_t channelCount = 1;
};

enum class StreamOutputType { kScreen = 0, kAudio = 1 };

// One chunk of media from the stream, valid only during the callback that delivers it.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The audio format of the samples, or nothing when the buffer has no format description.
  virtual std::optional<AudioFormat> formatDescription() const = 0;
  virtual std::int64_t sampleCount() const = 0;
  // The sample planes (one when interleaved, else one per channel), viewed in place without
  // copying; nothing when they cannot be obtained.
  virtual std::optional<std::vector<std::byte*>> audioBufferList() const = 0;
};

// Receives the stream's sample buffers, one at a time, on the queue given to addOutput().
class CaptureStreamOutput {
 public:
  virtual ~CaptureStreamOutput() = default;
  virtual void streamDidOutput(const SampleBuffer& buffer, StreamOutputType type) = 0;
};

// Hears that a running stream stopped on its own. Called on a thread the platform chooses.
class CaptureStreamDelegate {
 public:
  virtual ~CaptureStreamDelegate() = default;
  virtual void streamDidStop(const std::string& description) = 0;
};

// A stream that records what a content filter names.
class CaptureStream {
 public:
  // Any thread, once: nothing on success, the platform's words on failure.
  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~CaptureStream() = default;
  // Main thread. Sample buffers of `type` go to `output` (held weakly) on `sampleQueue`.
  // Throws CaptureStreamError when the output cannot be added.
  virtual void addOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                         SerialQueue& sampleQueue) = 0;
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
