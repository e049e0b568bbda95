#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "platform/sim/sim_audio_input_node.h"

namespace nimbel {

// Output node whose format and voice-processing flag a test sets.
class SimOutputNode final : public AudioOutputNode {
 public:
  // Main thread.
  AudioFormat inputFormat(std::uint32_t bus) const override;
  bool isVoiceProcessingEnabled() const override { return voiceProcessing_; }

  // Main thread. Any value, rate 0 or no channels included.
  void setInputFormat(const AudioFormat& format) { format_ = format; }
  void setVoiceProcessingEnabled(bool enabled) { voiceProcessing_ = enabled; }

 private:
  AudioFormat format_{SampleFormat::kFloat32, 48000.0, 2, false};
  bool voiceProcessing_ = false;
};

class SimMixerNode final : public AudioMixerNode {};

// A player node that plays against a clock instead of a device. Each buffer is heard for
// frameLength / sampleRate on the clock, measured by timers on `timers` (the main queue);
// completions are handed to `completions`, standing in for the platform's callback thread.
// All its state belongs to the thread that runs `timers`: the main thread.
class SimPlayerNode final : public AudioPlayerNode,
                            public std::enable_shared_from_this<SimPlayerNode> {
 public:
  enum class Fate { kQueued, kPlayed, kDiscarded };
  // One scheduled buffer, kept after it was played or discarded.
  struct ScheduledBuffer {
    AudioFormat format;
    std::vector<std::vector<float>> channels;  // frameLength samples each
    Fate fate = Fate::kQueued;
  };

  SimPlayerNode(MainQueue& timers, const Clock& clock, SerialQueue& completions);

  // Main thread. Throws std::logic_error on misuse that a real engine refuses: scheduling on a
  // node that is not connected or in another format, playing with the engine not running.
  void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) override;
  bool isPlaying() const override { return playing_; }
  void play() override;
  void stop() override;

  // Main thread, for tests: every buffer ever scheduled, in order (none when the node keeps
  // none), and how often stop() ran.
  const std::vector<ScheduledBuffer>& buffers() const { return history_; }
  int stopCount() const { return stopCount_; }
  // Buffers scheduled and neither played nor discarded yet.
  std::size_t queuedCount() const { return queue_.size(); }

 private:
  friend class SimAudioEngine;
  struct Queued {
    std::optional<std::size_t> historyIndex;  // nothing when the node keeps no buffers
    std::int64_t remaining_ns;  // of hearing it; shrinks when rendering pauses mid-buffer
    Completion completion;
  };

  // Main thread; called by the engine.
  void setKeepsScheduledBuffers(bool keeps) { keepsHistory_ = keeps; }
  void attachToEngine(bool engineRunning);
  void setConnectionFormat(const AudioFormat& format) { connectionFormat_ = format; }
  void setEngineRunning(bool running);

  bool rendering() const { return attached_ && engineRunning_ && playing_; }
  // Starts or stops the clock on the head buffer as rendering() changes.
  void updateRendering();
  void headFinished(std::uint64_t epoch);
  void settle(const Queued& queued, Fate fate);

  MainQueue& timers_;
  const Clock& clock_;
  SerialQueue& completions_;

  bool attached_ = false;
  bool engineRunning_ = false;
  bool playing_ = false;
  std::optional<AudioFormat> connectionFormat_;

  std::deque<Queued> queue_;
  // While the head buffer is being heard: since when, on the clock.
  bool headTimerArmed_ = false;
  std::int64_t headStarted_ns_ = 0;
  // Bumped whenever the head timer is disarmed, so that a timer already posted is ignored.
  std::uint64_t timerEpoch_ = 0;

  bool keepsHistory_ = true;
  std::vector<ScheduledBuffer> history_;
  int stopCount_ = 0;
};

// One recorded connect() call.
struct SimConnection {
  const AudioNode* source;
  const AudioNode* destination;
  AudioFormat format;
};

// An engine that renders nothing: it keeps the graph it is given and runs its player nodes
// against a clock. Timers run on `timers` (the main queue), completions are handed to
// `completions`; in tests a ManualMainQueue (as queue and clock) and a ManualSerialQueue.
class SimAudioEngine final : public AudioEngine {
 public:
  SimAudioEngine(MainQueue& timers, const Clock& clock, SerialQueue& completions);

  // Main thread. attach() takes nodes of this engine; connect() throws std::logic_error when
  // a node is not attached, as a real engine refuses it.
  AudioInputNode& inputNode() override { return inputNode_; }
  std::unique_ptr<ConfigurationObservation> observeConfigurationChanges(
      std::function<void()> handler) override;
  std::shared_ptr<AudioPlayerNode> makePlayerNode() override;
  AudioOutputNode& outputNode() override { return outputNode_; }
  AudioMixerNode& mainMixerNode() override { return mixer_; }
  void attach(std::shared_ptr<AudioNode> node) override;
  void connect(AudioNode& source, AudioNode& destination, const AudioFormat& format) override;
  void start() override;
  void pause() override;
  void stop() override;

  // Main thread, for tests.
  SimOutputNode& simOutputNode() { return outputNode_; }
  SimAudioInputNode& simInputNode() { return inputNode_; }
  // Main thread. The devices changed: the engine stops, as a real one does, and each handler
  // registered now runs on the main queue (unless its observation is gone by then).
  void changeConfiguration();
  std::size_t configurationObserverCount() const;
  // Every start() fails with this description, of `kind`, until it is set to nothing.
  void setStartError(std::optional<std::string> description,
                     PlatformFailure::Kind kind = PlatformFailure::Kind::kOther) {
    startError_ = std::move(description);
    startErrorKind_ = kind;
  }
  bool isRunning() const override { return running_; }
  std::optional<PlatformFailure> startFailure() const override { return startFailure_; }
  // Main thread. The platform turns down the start it accepted, before any audio: the engine
  // stops with startFailure() set to `words`, and its observers hear of it as of a change.
  void refuseStart(std::string words);
  // Whether player nodes made from now on keep every buffer scheduled on them (the default) for
  // buffers(); a long-running process turns this off so played speech does not pile up.
  void setKeepsScheduledBuffers(bool keeps) { keepsScheduledBuffers_ = keeps; }
  const std::vector<std::shared_ptr<AudioNode>>& attachedNodes() const { return attached_; }
  const std::vector<SimConnection>& connections() const { return connections_; }
  // Every player node made by this engine, attached or not.
  const std::vector<std::shared_ptr<SimPlayerNode>>& playerNodes() const { return players_; }

 private:
  bool isAttached(const AudioNode& node) const;
  void setRunning(bool running);

  struct Observers {
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> handlers;
  };
  class SimObservation;

  MainQueue& timers_;
  const Clock& clock_;
  SerialQueue& completions_;
  SimAudioInputNode inputNode_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  SimOutputNode outputNode_;
  SimMixerNode mixer_;
  std::vector<std::shared_ptr<AudioNode>> attached_;
  std::vector<SimConnection> connections_;
  std::vector<std::shared_ptr<SimPlayerNode>> players_;
  std::optional<std::string> startError_;
  PlatformFailure::Kind startErrorKind_ = PlatformFailure::Kind::kOther;
  std::optional<PlatformFailure> startFailure_;
  bool running_ = false;
  bool keepsScheduledBuffers_ = true;
};

}  // namespace nimbel
