/*
 * Simulates a microphone stream and the voice player that belongs to it. Buffers given to
 * deliver() go to the tap on the caller's thread, under the stream's mutex. Voice buffers wait in
 * a queue where only the head has a timer; when it fires, the head's completion goes to the
 * completions queue and the next buffer starts. setRunning() ties the two together, so the
 * player's clock halts and continues with the stream. The player exists only once
 * enableVoiceProcessing() has taken effect, and it has no lock because it stays on the main
 * thread.
 */
#include "platform/sim/sim_microphone_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace nimbel {

namespace {

// What the voice player takes: the platform's mixing brings it to the output device.
const AudioFormat kVoiceFormat = *AudioFormat::standard(24000.0, 1);

}  // namespace

SimVoicePlayer::SimVoicePlayer(MainQueue& timers, const Clock& clock, SerialQueue& completions)
    : timers_(timers), clock_(clock), completions_(completions) {}

std::optional<AudioFormat> SimVoicePlayer::format() const {
  // Written so that a NaN rate is unusable too.
  if (!(outputFormat_.sampleRateHz > 0) || outputFormat_.channelCount == 0) {
    return std::nullopt;
  }
  return kVoiceFormat;
}

void SimVoicePlayer::scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) {
  if (buffer == nullptr) {
    throw std::logic_error("no buffer to schedule");
  }
  // With an unusable output device format() is nullopt, which differs from any buffer's format, so
  // every buffer is refused then.
  if (buffer->format() != format()) {
    throw std::logic_error("buffer format differs from the voice player's");
  }

  const AudioFormat& format = buffer->format();
  std::optional<std::size_t> historyIndex;
  if (keepsHistory_) {
    ScheduledBuffer record{format, std::vector<std::vector<float>>(format.channelCount),
                           Fate::kQueued};
    if (float* const* planes = buffer->floatChannelData(); planes != nullptr) {
      for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
        auto& samples = record.channels[channel];
        for (std::uint32_t frame = 0; frame < buffer->frameLength(); ++frame) {
          samples.push_back(format.interleaved ? planes[0][frame * format.channelCount + channel]
                                               : planes[channel][frame]);
        }
      }
    }
    history_.push_back(std::move(record));
    // An index stays valid when history_ grows and reallocates; a pointer to the record would not.
    historyIndex = history_.size() - 1;
  }

  // 2400 frames at 24000 Hz give 2400 * 1e9 / 24000 = 100000000 ns, or 100 ms. A buffer of no
  // frames lasts 0 ns but still passes through the queue and gets its completion.
  const auto duration_ns = static_cast<std::int64_t>(
      std::llround(static_cast<double>(buffer->frameLength()) * 1e9 / format.sampleRateHz));
  queue_.push_back(Queued{historyIndex, duration_ns, std::move(completion)});
  // A buffer scheduled while the stream is halted is queued without setting playing_. If the
  // player was not playing before, restarting the stream does not start it; the next schedule on a
  // running stream does.
  if (streamRunning_) {
    playing_ = true;
  }
  updateRendering();
}

void SimVoicePlayer::stop() {
  ++stopCount_;
  playing_ = false;
  headTimerArmed_ = false;
  // A posted timer is not withdrawn. Its captured epoch no longer matches after this, so
  // headFinished() ignores it and cannot finish a buffer queued later.
  ++timerEpoch_;
  // One task for every discarded buffer, as a real player hands them over: stop() itself stays
  // short however much was queued.
  std::vector<Completion> discarded;
  discarded.reserve(queue_.size());
  for (Queued& queued : queue_) {
    settle(queued, Fate::kDiscarded);
    discarded.push_back(std::move(queued.completion));
  }
  queue_.clear();
  if (!discarded.empty()) {
    completions_.async([discarded = std::move(discarded)] {
      for (const Completion& completion : discarded) {
        completion();
      }
    });
  }
}

void SimVoicePlayer::setStreamRunning(bool running) {
  streamRunning_ = running;
  updateRendering();
}

// Call this after streamRunning_, playing_ or the queue has changed. It arms the head's timer if
// rendering has begun and disarms it if rendering has ceased; when the timer already matches the
// state it does nothing, so extra calls are harmless.
void SimVoicePlayer::updateRendering() {
  const std::int64_t now_ns = clock_.nowNanoseconds();
  if (rendering()) {
    if (!headTimerArmed_ && !queue_.empty()) {
      headTimerArmed_ = true;
      headStarted_ns_ = now_ns;
      // The player may be dropped before its timer fires; the timer then does nothing.
      timers_.postAfter(std::chrono::nanoseconds(queue_.front().remaining_ns),
                        [weak = weak_from_this(), epoch = timerEpoch_] {
                          if (auto self = weak.lock()) {
                            self->headFinished(epoch);
                          }
                        });
    }
  } else if (headTimerArmed_) {
    // Paused mid-buffer: keep what is left of it for when rendering resumes.
    Queued& head = queue_.front();
    // An armed timer implies a non-empty queue, so front() is valid. A 100 ms buffer paused after
    // 30 ms keeps 70 ms; the clamp to 0 covers a clock that has passed the buffer's end before its
    // timer ran.
    head.remaining_ns = std::max<std::int64_t>(0, head.remaining_ns - (now_ns - headStarted_ns_));
    headTimerArmed_ = false;
    ++timerEpoch_;
  }
}

void SimVoicePlayer::headFinished(std::uint64_t epoch) {
  // Rejects a timer that was disarmed by a pause or stop() after it was posted.
  if (epoch != timerEpoch_ || queue_.empty()) {
    return;
  }
  headTimerArmed_ = false;
  Queued head = std::move(queue_.front());
  queue_.pop_front();
  settle(head, Fate::kPlayed);
  completions_.async(std::move(head.completion));
  // The next buffer is timed from the clock's reading now, so a timer that fires late pushes back
  // the buffers behind it.
  updateRendering();
}

void SimVoicePlayer::settle(const Queued& queued, Fate fate) {
  if (queued.historyIndex) {
    history_[*queued.historyIndex].fate = fate;
  }
}

SimMicrophoneStream::SimMicrophoneStream(MainQueue& timers, const Clock& clock,
                                         SerialQueue& completions)
    : timers_(timers), clock_(clock), completions_(completions) {}

// Unregisters its handler when destroyed; main thread.
class SimMicrophoneStream::SimObservation final : public DeviceChangeObservation {
 public:
  // The weak reference lets an observation outlive its stream; the destructor then has nothing to
  // unregister.
  SimObservation(std::weak_ptr<Observers> observers, std::uint64_t id)
      : observers_(std::move(observers)), id_(id) {}
  ~SimObservation() override {
    if (auto observers = observers_.lock()) {
      observers->handlers.erase(id_);
    }
  }

 private:
  std::weak_ptr<Observers> observers_;
  std::uint64_t id_;
};

AudioFormat SimMicrophoneStream::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

void SimMicrophoneStream::start(std::uint32_t bufferSize_frames, Tap tap) {
  // Checked before anything is stored, so a failed start leaves the previous tap and running state
  // untouched.
  if (startError_) {
    throw PlatformError(*startError_, startErrorKind_);
  }
  {
    // This scope must end before setRunning(), which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
    tapBufferSize_frames_ = bufferSize_frames;
    // A snapshot: a later setFormat() changes format() but not the format recorded for this tap.
    tapFormat_ = format_;
  }
  setRunning(true);
}

void SimMicrophoneStream::pause() {
  setRunning(false);
}

void SimMicrophoneStream::resume() {
  if (startError_) {
    throw PlatformError(*startError_, startErrorKind_);
  }
  setRunning(true);
}

void SimMicrophoneStream::stop() {
  Tap removed;
  {
    // Waits for a deliver() in progress, so the tap is not running any more once it has been taken
    // out.
    std::lock_guard lock(mutex_);
    removed = std::move(tap_);
    tap_ = nullptr;
    tapFormat_.reset();
  }
  // The tap's captured state is released outside the lock.
  setRunning(false);
}

std::unique_ptr<DeviceChangeObservation> SimMicrophoneStream::observeDeviceChanges(
    std::function<void()> handler) {
  // Ids are not reused, so a notification posted for a removed handler cannot reach one registered
  // later.
  const std::uint64_t id = observers_->nextId++;
  observers_->handlers.emplace(id, std::move(handler));
  return std::make_unique<SimObservation>(observers_, id);
}

void SimMicrophoneStream::setFormat(const AudioFormat& format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void SimMicrophoneStream::setVoiceProcessingOutcome(VoiceProcessing outcome,
                                                    std::string errorText) {
  outcome_ = outcome;
  errorText_ = std::move(errorText);
}

void SimMicrophoneStream::setOutputFormat(const AudioFormat& format) {
  outputFormat_ = format;
  // An existing player must hear of the change too, because its own copy decides whether format()
  // offers anything.
  if (voicePlayer_) {
    voicePlayer_->setOutputFormat(format);
  }
}

void SimMicrophoneStream::enableVoiceProcessing() {
  if (outcome_ == VoiceProcessing::kFails) {
    throw PlatformError(errorText_);
  }
  const bool inPlace = outcome_ == VoiceProcessing::kWorks;
  {
    std::lock_guard lock(mutex_);
    voiceProcessing_ = inPlace;
  }
  // Calling this again keeps the existing player, along with its queue and history.
  if (inPlace && outputVoiceProcessing_ && !voicePlayer_) {
    voicePlayer_ = std::make_shared<SimVoicePlayer>(timers_, clock_, completions_);
    voicePlayer_->setKeepsScheduledBuffers(keepsScheduledBuffers_);
    voicePlayer_->setOutputFormat(outputFormat_);
    // The stream may already be running, and the player would otherwise wait for the next start or
    // pause to learn of it.
    voicePlayer_->setStreamRunning(isRunning());
  }
}

bool SimMicrophoneStream::deliver(const PCMBuffer& buffer, const AudioTime& when) {
  std::lock_guard lock(mutex_);
  if (!tap_ || !running_) {
    return false;
  }
  // Runs under the mutex, so the tap must not call methods that lock it, such as format(), pause()
  // or stop().
  tap_(buffer, when);
  return true;
}

void SimMicrophoneStream::changeDevices() {
  setRunning(false);
  for (const auto& entry : observers_->handlers) {
    // Each task carries only an id and a weak reference, and looks the handler up when it runs. A
    // handler removed by an earlier one is therefore skipped, and a destroyed stream leaves the
    // task with nothing to do.
    timers_.post([weak = std::weak_ptr<Observers>(observers_), id = entry.first] {
      auto observers = weak.lock();
      if (!observers)
        return;
      const auto found = observers->handlers.find(id);
      if (found == observers->handlers.end())
        return;                      // unregistered meanwhile
      auto handler = found->second;  // the handler may unregister itself while it runs
      handler();
    });
  }
}

void SimMicrophoneStream::refuseStart(std::string words) {
  // Set before the observers are notified, so a handler that asks startFailure() finds the reason.
  startFailure_ = PlatformFailure{PlatformFailure::Kind::kUnavailable, std::move(words)};
  changeDevices();
}

std::size_t SimMicrophoneStream::deviceChangeObserverCount() const {
  return observers_->handlers.size();
}

bool SimMicrophoneStream::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool SimMicrophoneStream::hasTap() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tap_);
}

std::uint32_t SimMicrophoneStream::tapBufferSize_frames() const {
  std::lock_guard lock(mutex_);
  return tapBufferSize_frames_;
}

std::optional<AudioFormat> SimMicrophoneStream::tapFormat() const {
  std::lock_guard lock(mutex_);
  return tapFormat_;
}

bool SimMicrophoneStream::isVoiceProcessingEnabled() const {
  std::lock_guard lock(mutex_);
  return voiceProcessing_;
}

void SimMicrophoneStream::setRunning(bool running) {
  {
    std::lock_guard lock(mutex_);
    running_ = running;
  }
  // Done after the mutex is released: the player's state is confined to the main thread, and
  // deliver() does not touch it.
  if (voicePlayer_) {
    voicePlayer_->setStreamRunning(running);
  }
}

}  // namespace nimbel
