#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"

namespace nimbel {

// Plays voice through the output device, past the platform's voice processing, which hears it
// as the far end it takes out of the microphone. Buffers play one after another in the order
// they were scheduled, while the microphone stream that owns the player runs. It lives as long
// as that stream.
class VoicePlayer {
 public:
  using Completion = std::function<void()>;

  virtual ~VoicePlayer() = default;

  // Main thread. The format scheduled buffers must be in (the platform brings it to the output
  // device's own); nothing when the output device offers no usable format, and then nothing can
  // be played.
  virtual std::optional<AudioFormat> format() const = 0;
  // Main thread. Queues `buffer` behind everything already scheduled and, while the stream
  // runs, plays the queue; what is scheduled while the stream is paused or has stopped itself
  // waits for a later call made while it runs. `completion` runs exactly once, on a platform
  // thread and never inside this call: after the buffer's last frame has been played back
  // (heard), or when stop() discards the buffer. It should only hand work on, e.g. post to the
  // main queue.
  virtual void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) = 0;
  // Main thread. Stops playing and discards everything scheduled, the buffer being heard
  // included; the discarded buffers' completions still arrive as described above.
  virtual void stop() = 0;
};

}  // namespace nimbel
