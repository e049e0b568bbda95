#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"
#include "platform/platform_failure.h"
#include "platform/voice_player.h"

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

// Keeps a device-change handler registered; destroying it unregisters the handler, and once
// the destructor has returned the handler never runs again. Main thread.
class DeviceChangeObservation {
 public:
  virtual ~DeviceChangeObservation() = default;
};

// The default microphone, recorded for one microphone start, with the voice player when voice
// processing was asked for. Made not yet started; released by dropping it after stop().
class MicrophoneStream {
 public:
  // The stream's audio thread, one call at a time; `buffer` is in format() and valid only
  // during the call, `when` is the capture time of its first frame.
  using Tap = std::function<void(const PCMBuffer& buffer, const AudioTime& when)>;

  virtual ~MicrophoneStream() = default;

  // Main thread. The format the stream delivers to its tap; a rate not above 0 means the
  // microphone offers none that can be used.
  virtual AudioFormat format() const = 0;
  // Main thread. Starts recording and hands every recorded buffer, of about
  // `bufferSize_frames` frames, to `tap` until stop(). Throws PlatformError, keeping no tap,
  // when the stream cannot start.
  virtual void start(std::uint32_t bufferSize_frames, Tap tap) = 0;
  // Main thread. Stops recording and playing with the tap kept; once it returns no tap call is
  // in progress, and none starts before resume(). Scheduled voice waits.
  virtual void pause() = 0;
  // Main thread. Records and plays again after pause(), or after the stream stopped itself for
  // a device change, with the tap kept; nothing when it runs. Throws PlatformError when it
  // cannot.
  virtual void resume() = 0;
  // Main thread. Stops recording and releases the devices; once it returns the tap is never
  // called again.
  virtual void stop() = 0;
  // Main thread. `handler` runs on the main queue each time the stream's devices change (default
  // device changed, device removed, sound server lost), until the returned observation is
  // destroyed. The stream has stopped itself by then; resume() or a new stream carries on.
  virtual std::unique_ptr<DeviceChangeObservation> observeDeviceChanges(
      std::function<void()> handler) = 0;
  // Main thread. Set when the stream stopped itself before it had delivered any audio: the
  // platform turned down, after the fact, a start() it had accepted (a record stream the sound
  // server refused). Its observers hear of it as of a device change, and read this to tell a
  // start that failed from devices that changed. Nothing otherwise.
  virtual std::optional<PlatformFailure> startFailure() const = 0;
  // Main thread. The player of the voice the microphone must not hear back: present when the
  // stream was made with voice processing and the platform has it in place on both the
  // microphone and the output. Lives as long as the stream.
  virtual VoicePlayer* voicePlayer() = 0;
};

// What a microphone stream is made with.
struct MicrophoneStreamOptions {
  // Echo cancellation, noise suppression and gain control on the microphone, with the voice
  // player whose sound they take out of it.
  bool voiceProcessing = false;
};

// Makes one microphone stream per microphone start.
class MicrophoneStreamFactory {
 public:
  virtual ~MicrophoneStreamFactory() = default;
  // Main thread. A new stream of the default devices, not yet started. Throws PlatformError,
  // with its kind and the platform's words, when voice processing was asked for and cannot be
  // switched on; voice processing that switches on without taking effect gives a stream with
  // no voice player instead.
  virtual std::shared_ptr<MicrophoneStream> makeStream(MicrophoneStreamOptions options) = 0;
};

}  // namespace nimbel
