#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "platform/microphone_stream.h"
#include "platform/serial_queue.h"
#include "platform/voice_player.h"

namespace nimbel {

// A voice player that plays against a clock instead of a device. Each buffer is heard for
// frameLength / sampleRate on the clock, measured by timers on `timers` (the main queue);
// completions are handed to `completions`, standing in for the platform's callback thread.
// All its state belongs to the thread that runs `timers`: the main thread.
class SimVoicePlayer final : public VoicePlayer,
                             public std::enable_shared_from_this<SimVoicePlayer> {
 public:
  enum class Fate { kQueued, kPlayed, kDiscarded };
  // One scheduled buffer, kept after it was played or discarded.
  struct ScheduledBuffer {
    AudioFormat format;
    std::vector<std::vector<float>> channels;  // frameLength samples each
    Fate fate = Fate::kQueued;
  };

  SimVoicePlayer(MainQueue& timers, const Clock& clock, SerialQueue& completions);

  // Main thread. 24 kHz mono float, unless the output device's format is unusable.
  std::optional<AudioFormat> format() const override;
  // Main thread. Throws std::logic_error on misuse that a real player refuses: a buffer in
  // another format than format(), or none.
  void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) override;
  void stop() override;

  // Main thread, for tests: whether it plays (from a schedule on the running stream until
  // stop()), every buffer ever scheduled, in order (none when the player keeps none), and how
  // often stop() ran.
  bool isPlaying() const { return playing_; }
  const std::vector<ScheduledBuffer>& buffers() const { return history_; }
  int stopCount() const { return stopCount_; }
  // Buffers scheduled and neither played nor discarded yet.
  std::size_t queuedCount() const { return queue_.size(); }

 private:
  friend class SimMicrophoneStream;
  struct Queued {
    std::optional<std::size_t> historyIndex;  // nothing when the player keeps no buffers
    std::int64_t remaining_ns;  // of hearing it; shrinks when rendering pauses mid-buffer
    Completion completion;
  };

  // Main thread; called by the stream.
  void setKeepsScheduledBuffers(bool keeps) { keepsHistory_ = keeps; }
  void setOutputFormat(const AudioFormat& format) { outputFormat_ = format; }
  void setStreamRunning(bool running);

  bool rendering() const { return streamRunning_ && playing_; }
  // Starts or stops the clock on the head buffer as rendering() changes.
  void updateRendering();
  void headFinished(std::uint64_t epoch);
  void settle(const Queued& queued, Fate fate);

  MainQueue& timers_;
  const Clock& clock_;
  SerialQueue& completions_;

  AudioFormat outputFormat_;
  bool streamRunning_ = false;
  bool playing_ = false;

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

// A microphone that records nothing: the test or a signal source hands buffers to its tap with
// deliver(), and its voice player plays against a clock. Timers run on `timers` (the main
// queue), completions are handed to `completions`; in tests a ManualMainQueue (as queue and
// clock) and a ManualSerialQueue. Setup and the stream's own calls happen on the main thread;
// deliver() may come from any thread, one call at a time, as a platform's audio thread would.
class SimMicrophoneStream final : public MicrophoneStream {
 public:
  enum class VoiceProcessing { kWorks, kFails, kReportsOff };

  SimMicrophoneStream(MainQueue& timers, const Clock& clock, SerialQueue& completions);

  AudioFormat format() const override;
  // start() and resume() throw PlatformError while a start error is set.
  void start(std::uint32_t bufferSize_frames, Tap tap) override;
  void pause() override;
  void resume() override;
  void stop() override;
  std::unique_ptr<DeviceChangeObservation> observeDeviceChanges(
      std::function<void()> handler) override;
  std::optional<PlatformFailure> startFailure() const override { return startFailure_; }
  VoicePlayer* voicePlayer() override { return voicePlayer_.get(); }

  // Main thread, before enableVoiceProcessing(): what the microphone delivers, how voice
  // processing behaves (kFails throws PlatformError with `errorText`, kReportsOff takes no
  // effect) and what the output device offers (any format, rate 0 or no channels included).
  void setFormat(const AudioFormat& format);
  void setVoiceProcessingOutcome(VoiceProcessing outcome, std::string errorText = {});
  void setOutputFormat(const AudioFormat& format);
  void setOutputOffersVoiceProcessing(bool offers) { outputVoiceProcessing_ = offers; }
  // Whether the voice player made from now on keeps every buffer scheduled on it (the default)
  // for buffers(); a long-running process turns this off so played speech does not pile up.
  void setKeepsScheduledBuffers(bool keeps) { keepsScheduledBuffers_ = keeps; }
  // Main thread, as the factory does for MicrophoneStreamOptions::voiceProcessing: switches
  // voice processing on with the outcome set, making the voice player if it takes effect on the
  // microphone and the output. Throws PlatformError for kFails.
  void enableVoiceProcessing();

  // Any thread. Calls the tap with `buffer` if one is installed and the stream runs; returns
  // whether it did.
  bool deliver(const PCMBuffer& buffer, const AudioTime& when);

  // Main thread. The devices changed: the stream stops, as a real one does, and each handler
  // registered now runs on the main queue (unless its observation is gone by then).
  void changeDevices();
  std::size_t deviceChangeObserverCount() const;
  // Every start() and resume() fails with this description, of `kind`, until it is set to
  // nothing.
  void setStartError(std::optional<std::string> description,
                     PlatformFailure::Kind kind = PlatformFailure::Kind::kOther) {
    startError_ = std::move(description);
    startErrorKind_ = kind;
  }
  // Main thread. The platform turns down the start it accepted, before any audio: the stream
  // stops with startFailure() set to `words`, and its observers hear of it as of a change.
  void refuseStart(std::string words);

  // For tests and the signal source; any thread.
  bool isRunning() const;
  bool hasTap() const;
  std::uint32_t tapBufferSize_frames() const;
  // The format buffers go to the tap in, while a tap is installed.
  std::optional<AudioFormat> tapFormat() const;
  bool isVoiceProcessingEnabled() const;
  // Main thread, for tests: the voice player, when voice processing took effect.
  const std::shared_ptr<SimVoicePlayer>& simVoicePlayer() const { return voicePlayer_; }

 private:
  void setRunning(bool running);

  struct Observers {
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> handlers;
  };
  class SimObservation;

  MainQueue& timers_;
  const Clock& clock_;
  SerialQueue& completions_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  std::shared_ptr<SimVoicePlayer> voicePlayer_;
  AudioFormat outputFormat_{SampleFormat::kFloat32, 48000.0, 2, false};
  bool outputVoiceProcessing_ = true;
  bool keepsScheduledBuffers_ = true;
  VoiceProcessing outcome_ = VoiceProcessing::kWorks;
  std::string errorText_;
  std::optional<std::string> startError_;
  PlatformFailure::Kind startErrorKind_ = PlatformFailure::Kind::kOther;
  std::optional<PlatformFailure> startFailure_;

  mutable std::mutex mutex_;  // guards the fields below; held while the tap runs
  AudioFormat format_{SampleFormat::kFloat32, 48000.0, 1, false};
  bool voiceProcessing_ = false;
  bool running_ = false;
  Tap tap_;
  std::uint32_t tapBufferSize_frames_ = 0;
  std::optional<AudioFormat> tapFormat_;
};

}  // namespace nimbel
