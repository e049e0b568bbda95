#pragma once

#include <cstdint>
#include <functional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"

namespace nimbel {

// When a recorded buffer was captured, on the host clock.
struct AudioTime {
  bool hostTimeValid = false;
  std::uint64_t hostTime = 0;  // ticks of the host clock
};

// The clock that audio times count in. Any thread.
class HostClock {
 public:
  virtual ~HostClock() = default;
  virtual std::uint64_t nowHostTime() const = 0;
  virtual double secondsForHostTime(std::uint64_t ticks) const = 0;
};

// The engine's microphone input.
class AudioInputNode {
 public:
  // Engine thread, one call at a time. The buffer is only valid during the call.
  using TapBlock = std::function<void(const PCMBuffer& buffer, const AudioTime& when)>;

  virtual ~AudioInputNode() = default;

  // Main thread. Turns the platform's voice processing (echo cancellation, noise suppression)
  // on or off for input and output. Throws PlatformError with the platform's words.
  virtual void setVoiceProcessingEnabled(bool enabled) = 0;
  // Main thread. Whether voice processing really is in place on the input.
  virtual bool isVoiceProcessingEnabled() const = 0;
  // Main thread. Automatic gain control inside voice processing.
  virtual void setVoiceProcessingAGCEnabled(bool enabled) = 0;
  // Main thread. The format the input delivers on `bus`; a rate of 0 means none is available.
  virtual AudioFormat outputFormat(std::uint32_t bus) const = 0;
  // Main thread. Calls `tap` with every recorded buffer of about `bufferSize_frames` frames in
  // `format` while the engine runs. One tap per bus.
  virtual void installTap(std::uint32_t bus, std::uint32_t bufferSize_frames,
                          const AudioFormat& format, TapBlock tap) = 0;
  // Main thread. After it returns the tap is never called again.
  virtual void removeTap(std::uint32_t bus) = 0;
};

}  // namespace nimbel
