#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/audio_format.h"
#include "platform/audio_input_node.h"
#include "platform/pcm_buffer.h"
#include "platform/platform_failure.h"

namespace nimbel {

// Something an engine can attach and connect. The core only ever passes nodes back to the
// engine they came from.
class AudioNode {
 public:
  virtual ~AudioNode() = default;
};

// The engine's main mixer: takes whatever is connected to it and converts it to the format of
// its own connection to the output node.
class AudioMixerNode : public AudioNode {};

// The node that feeds the output device.
class AudioOutputNode : public AudioNode {
 public:
  // Main thread. The format the output accepts on input bus `bus`. When the device offers no
  // usable format the rate is not above 0 or the channel count is 0; callers check.
  virtual AudioFormat inputFormat(std::uint32_t bus) const = 0;
  // Main thread. Whether the platform's voice processing is on for the output.
  virtual bool isVoiceProcessingEnabled() const = 0;
};

// Plays scheduled buffers one after another, in the order they were scheduled.
class AudioPlayerNode : public AudioNode {
 public:
  using Completion = std::function<void()>;

  // Main thread. Queues `buffer` behind everything already scheduled; it must be in the format
  // the node is connected with. `completion` runs exactly once, on a platform thread and never
  // inside this call: after the buffer's last frame has been played back (heard), or when
  // stop() discards the buffer. It should only hand work on, e.g. post to the main queue.
  virtual void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) = 0;
  // Main thread. True from play() until stop(), whether or not anything is scheduled.
  virtual bool isPlaying() const = 0;
  // Main thread. Plays what is scheduled now and later. The node must be attached and connected
  // and its engine running.
  virtual void play() = 0;
  // Main thread. Stops playing and discards everything scheduled, the buffer being heard
  // included; the discarded buffers' completions still arrive as described above.
  virtual void stop() = 0;
};

// Keeps a configuration-change handler registered; destroying it unregisters the handler.
class ConfigurationObservation {
 public:
  virtual ~ConfigurationObservation() = default;
};

// An audio graph: nodes attached to it and connected, rendered to the output device while the
// engine runs, with the microphone input. One engine per microphone start.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Main thread. The microphone input; lives as long as the engine.
  virtual AudioInputNode& inputNode() = 0;
  // Main thread. `handler` runs on the main queue each time the engine's devices change their
  // configuration (default device changed, device removed, sound server lost), until the
  // returned observation is destroyed. The engine has stopped itself by then.
  virtual std::unique_ptr<ConfigurationObservation> observeConfigurationChanges(
      std::function<void()> handler) = 0;

  // Main thread. A new player node for this engine, not yet attached.
  virtual std::shared_ptr<AudioPlayerNode> makePlayerNode() = 0;
  // Main thread. The output node and the main mixer live as long as the engine and are attached
  // from the start.
  virtual AudioOutputNode& outputNode() = 0;
  virtual AudioMixerNode& mainMixerNode() = 0;

  // Main thread. The engine keeps `node` for the rest of its own life.
  virtual void attach(std::shared_ptr<AudioNode> node) = 0;
  // Main thread. Connects the output of `source` to an input of `destination`, carrying
  // `format`; both must be attached. A second connect from `source` replaces the first.
  virtual void connect(AudioNode& source, AudioNode& destination, const AudioFormat& format) = 0;

  // Main thread. Starts rendering, or resumes after pause() with connections kept. Throws
  // PlatformError when the engine cannot start.
  virtual void start() = 0;
  // Main thread. Stops rendering; scheduled audio waits and a start() resumes it. Once it
  // returns no tap call is in progress, and none starts before start().
  virtual void pause() = 0;
  // Main thread. Stops rendering and releases the device.
  virtual void stop() = 0;
  // Main thread. True from a successful start() until pause(), stop(), or the engine stopping
  // itself because its devices changed (before its observers hear of it).
  virtual bool isRunning() const = 0;
};

}  // namespace nimbel
