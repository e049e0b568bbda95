#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/capture_platform.h"
#include "platform/sim/sim_microphone_stream.h"

namespace nimbel {

// Microphone permission with a scripted answer: given after a delay on the main queue, or held
// until the test answers. Main thread.
class SimMicrophonePermission final : public MicrophonePermission {
 public:
  explicit SimMicrophonePermission(MainQueue& mainQueue) : mainQueue_(mainQueue) {}

  void requestAccess(std::function<void(bool granted)> completion) override;

  // Every later request is answered `granted` after `delay`; with nothing, requests wait for
  // answerPending().
  void setAutomaticAnswer(std::optional<bool> granted,
                          std::chrono::nanoseconds delay = std::chrono::nanoseconds(0));
  // Answers every request that is waiting, in order.
  void answerPending(bool granted);
  int requestCount() const { return requestCount_; }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  MainQueue& mainQueue_;
  std::optional<bool> automaticAnswer_ = true;
  std::chrono::nanoseconds delay_{0};
  std::vector<std::function<void(bool)>> pending_;
  int requestCount_ = 0;
};

// Makes simulated microphone streams; `configure` prepares each new stream (formats, failures)
// before its options are applied and the service sees it. Main thread.
class SimMicrophoneStreamFactory final : public MicrophoneStreamFactory {
 public:
  // What the factory and its streams remember for tests to inspect.
  enum class History {
    kKeepAll,     // every stream made, and every buffer their voice players scheduled
    kKeepLatest,  // the latest stream only, and no scheduled buffer: memory stays flat in a
                  // process that restarts captures and plays speech for hours
  };

  SimMicrophoneStreamFactory(MainQueue& timers, const Clock& clock, SerialQueue& completions,
                             History history = History::kKeepAll)
      : timers_(timers), clock_(clock), completions_(completions), history_(history) {}

  // A stream that enabling voice processing fails on is still made and kept, then given up.
  std::shared_ptr<MicrophoneStream> makeStream(MicrophoneStreamOptions options) override;

  std::function<void(SimMicrophoneStream&)> configure;
  // Every stream made, oldest first (with kKeepLatest, the latest only), and the options each
  // was asked for.
  const std::vector<std::shared_ptr<SimMicrophoneStream>>& streams() const { return streams_; }
  const std::vector<MicrophoneStreamOptions>& options() const { return options_; }
  std::shared_ptr<SimMicrophoneStream> latest() const {
    return streams_.empty() ? nullptr : streams_.back();
  }
  // How many streams were made, whatever is kept.
  std::size_t madeCount() const { return madeCount_; }

 private:
  MainQueue& timers_;
  const Clock& clock_;
  SerialQueue& completions_;
  const History history_;
  std::vector<std::shared_ptr<SimMicrophoneStream>> streams_;
  std::vector<MicrophoneStreamOptions> options_;
  std::size_t madeCount_ = 0;
};

// Host time in nanoseconds of a Clock (virtual in tests, steady in the process).
class SimHostClock final : public HostClock {
 public:
  explicit SimHostClock(const Clock& clock) : clock_(clock) {}
  std::uint64_t nowHostTime() const override {
    return static_cast<std::uint64_t>(clock_.nowNanoseconds());
  }
  double secondsForHostTime(std::uint64_t ticks) const override {
    return static_cast<double>(ticks) / 1e9;
  }

 private:
  const Clock& clock_;
};

// A fixed environment, for tests and scenarios. Any thread after setup.
class SimProcessEnvironment final : public ProcessEnvironment {
 public:
  std::optional<std::string> value(std::string_view name) const override;
  void set(std::string name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace nimbel
