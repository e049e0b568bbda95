#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/main_queue.h"

namespace nimbel {

// Monotonic wall time (steady_clock).
class SteadyClock final : public Clock {
 public:
  std::int64_t nowNanoseconds() const override;
};

// The main queue of the running process: the thread that calls run() becomes the main thread
// and sleeps on a condition variable while nothing is due.
class RealMainQueue final : public MainQueue {
 public:
  void post(Task task) override;
  void postAfter(std::chrono::nanoseconds delay, Task task) override;

  // Main thread. Runs tasks until quit() is called; the process itself never calls quit().
  void run();
  // Any thread. Makes run() return once the task in progress has finished.
  void quit();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    Task task;
  };
  struct LaterFirst {
    bool operator()(const Timer& a, const Timer& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> ready_;
  std::priority_queue<Timer, std::vector<Timer>, LaterFirst> timers_;
  std::uint64_t nextTimerOrder_ = 0;
  bool quitting_ = false;
};

}  // namespace nimbel
