#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/main_queue.h"

namespace nimbel {

// A main queue driven by hand, with a virtual clock, for tests: nothing runs until the test
// calls runUntilIdle() or advance(). Posting is thread-safe; running happens on the caller.
class ManualMainQueue final : public MainQueue, public Clock {
 public:
  void post(Task task) override;
  void postAfter(std::chrono::nanoseconds delay, Task task) override;
  std::int64_t nowNanoseconds() const override;

  // Runs every task that is due at the current virtual time, including tasks that those tasks
  // post, until none is left. Returns how many ran.
  int runUntilIdle();
  // Moves the virtual clock forward by `duration`, running each timer at its own due time in
  // order, and everything it posts, then everything due at the end.
  int advance(std::chrono::nanoseconds duration);
  // Tasks posted and not yet run, timers included.
  std::size_t pendingCount() const;

 private:
  bool takeDue(Task& task);

  mutable std::mutex mutex_;
  std::int64_t now_ns_ = 0;
  std::uint64_t nextOrder_ = 0;
  // Keyed by (due time, posting order): post() is a timer due now.
  std::map<std::pair<std::int64_t, std::uint64_t>, Task> tasks_;
};

}  // namespace nimbel
