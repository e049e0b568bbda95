/*
 * Simulates an audio engine that produces no sound: buffers scheduled on a player are timed by a
 * clock and reported done through a completion queue. The engine makes the players, and each must
 * be attached and connected before it accepts buffers. Engine start, pause, stop and configuration
 * changes go through setRunning(), which passes the state to the nodes; a player then starts or
 * suspends the timer of its head buffer. When that timer fires, the buffer is settled, its
 * completion queued and the next buffer timed.
 */
#include "platform/sim/sim_audio_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace nimbel {

AudioFormat SimOutputNode::inputFormat(std::uint32_t /*bus*/) const {
  return format_;
}

SimPlayerNode::SimPlayerNode(MainQueue& timers, const Clock& clock, SerialQueue& completions)
    : timers_(timers), clock_(clock), completions_(completions) {}

// The checks come before any change, so a call that throws leaves the queue and the history as
// they were.
void SimPlayerNode::scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) {
  if (buffer == nullptr) {
    throw std::logic_error("no buffer to schedule");
  }
  if (!attached_ || !connectionFormat_) {
    throw std::logic_error("player node scheduled before it was attached and connected");
  }
  if (!(buffer->format() == *connectionFormat_)) {
    throw std::logic_error("buffer format differs from the player node's connection");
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
          // Interleaved samples share plane 0: in stereo, channel 1 of frame 3 is at 3 * 2 + 1 =
          // 7.
          samples.push_back(format.interleaved ? planes[0][frame * format.channelCount + channel]
                                               : planes[channel][frame]);
        }
      }
    }
    history_.push_back(std::move(record));
    // An index stays valid when history_ grows and moves its records; a pointer would not.
    historyIndex = history_.size() - 1;
  }

  // 480 frames at 48000 Hz give 10,000,000 ns.
  const auto duration_ns = static_cast<std::int64_t>(
      std::llround(static_cast<double>(buffer->frameLength()) * 1e9 / format.sampleRateHz));
  queue_.push_back(Queued{historyIndex, duration_ns, std::move(completion)});
  updateRendering();
}

void SimPlayerNode::play() {
  if (!attached_ || !connectionFormat_ || !engineRunning_) {
    throw std::logic_error("player started when engine not running");
  }
  playing_ = true;
  updateRendering();
}

void SimPlayerNode::stop() {
  ++stopCount_;
  playing_ = false;
  headTimerArmed_ = false;
  // Makes a timer already posted for the old head return without effect, as it carries the earlier
  // epoch.
  ++timerEpoch_;
  // One task for every discarded buffer, as a real node hands them over: stop() itself stays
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

void SimPlayerNode::attachToEngine(bool engineRunning) {
  attached_ = true;
  engineRunning_ = engineRunning;
  updateRendering();
}

void SimPlayerNode::setEngineRunning(bool running) {
  engineRunning_ = running;
  updateRendering();
}

// Can be called after any change of state: an armed timer is left alone while rendering goes on,
// and an unarmed one starts only if a buffer is queued.
void SimPlayerNode::updateRendering() {
  const std::int64_t now_ns = clock_.nowNanoseconds();
  if (rendering()) {
    if (!headTimerArmed_ && !queue_.empty()) {
      headTimerArmed_ = true;
      headStarted_ns_ = now_ns;
      // The node may be dropped before its timer fires; the timer then does nothing.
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
    // A 10 ms buffer paused after 4 ms keeps 6 ms, and the next timer is set for just those.
    head.remaining_ns = std::max<std::int64_t>(0, head.remaining_ns - (now_ns - headStarted_ns_));
    headTimerArmed_ = false;
    ++timerEpoch_;
  }
}

void SimPlayerNode::headFinished(std::uint64_t epoch) {
  // A pause or stop() since the timer was posted has moved the epoch on, so the buffer now at the
  // head is not cut short by it.
  if (epoch != timerEpoch_ || queue_.empty()) {
    return;
  }
  headTimerArmed_ = false;
  Queued head = std::move(queue_.front());
  queue_.pop_front();
  settle(head, Fate::kPlayed);
  completions_.async(std::move(head.completion));
  updateRendering();
}

void SimPlayerNode::settle(const Queued& queued, Fate fate) {
  if (queued.historyIndex) {
    history_[*queued.historyIndex].fate = fate;
  }
}

SimAudioEngine::SimAudioEngine(MainQueue& timers, const Clock& clock, SerialQueue& completions)
    : timers_(timers), clock_(clock), completions_(completions) {}

// Unregisters its handler when destroyed; main thread.
class SimAudioEngine::SimObservation final : public ConfigurationObservation {
 public:
  SimObservation(std::weak_ptr<Observers> observers, std::uint64_t id)
      : observers_(std::move(observers)), id_(id) {}
  ~SimObservation() override {
    if (auto observers = observers_.lock()) {
      observers->handlers.erase(id_);
    }
  }

 private:
  // Weak, so an observation may outlive the engine; its destructor then has nothing to erase.
  std::weak_ptr<Observers> observers_;
  std::uint64_t id_;
};

std::unique_ptr<ConfigurationObservation> SimAudioEngine::observeConfigurationChanges(
    std::function<void()> handler) {
  const std::uint64_t id = observers_->nextId++;
  observers_->handlers.emplace(id, std::move(handler));
  return std::make_unique<SimObservation>(observers_, id);
}

// The engine is stopped before the handlers are posted, so they find it stopped unless something
// restarts it first.
void SimAudioEngine::changeConfiguration() {
  setRunning(false);
  for (const auto& entry : observers_->handlers) {
    // Carries the id rather than the handler, so that one unregistered before the task runs is not
    // called.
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

std::size_t SimAudioEngine::configurationObserverCount() const {
  return observers_->handlers.size();
}

std::shared_ptr<AudioPlayerNode> SimAudioEngine::makePlayerNode() {
  auto node = std::make_shared<SimPlayerNode>(timers_, clock_, completions_);
  // Set only here, so a later change of the engine's setting does not reach this node.
  node->setKeepsScheduledBuffers(keepsScheduledBuffers_);
  players_.push_back(node);
  return node;
}

void SimAudioEngine::attach(std::shared_ptr<AudioNode> node) {
  const auto player = std::find_if(players_.begin(), players_.end(),
                                   [&](const auto& made) { return made.get() == node.get(); });
  if (player == players_.end()) {
    throw std::logic_error("attached a node this engine did not make");
  }
  if (isAttached(*node)) {
    return;
  }
  attached_.push_back(std::move(node));
  (*player)->attachToEngine(running_);
}

void SimAudioEngine::connect(AudioNode& source, AudioNode& destination, const AudioFormat& format) {
  if (!isAttached(source) || !isAttached(destination)) {
    throw std::logic_error("connected a node that is not attached");
  }
  // A source has one connection at most: connecting it again replaces the old one, whatever its
  // destination.
  std::erase_if(connections_, [&](const SimConnection& c) { return c.source == &source; });
  connections_.push_back(SimConnection{&source, &destination, format});
  for (const auto& player : players_) {
    if (player.get() == &source) {
      player->setConnectionFormat(format);
    }
  }
}

void SimAudioEngine::start() {
  if (startError_) {
    // Thrown before setRunning(), so a failed start leaves the running state as it was.
    throw PlatformError(*startError_);
  }
  setRunning(true);
}

// Players keep their queues and playing flags, so a later start() resumes a head buffer where it
// was paused.
void SimAudioEngine::pause() {
  setRunning(false);
}

void SimAudioEngine::stop() {
  setRunning(false);
}

bool SimAudioEngine::isAttached(const AudioNode& node) const {
  // The output node and mixer belong to the engine and count as attached from the start.
  if (&node == &outputNode_ || &node == &mixer_) {
    return true;
  }
  return std::any_of(attached_.begin(), attached_.end(),
                     [&](const auto& attached) { return attached.get() == &node; });
}

void SimAudioEngine::setRunning(bool running) {
  running_ = running;
  inputNode_.setEngineRunning(running);
  for (const auto& player : players_) {
    player->setEngineRunning(running);
  }
}

}  // namespace nimbel
