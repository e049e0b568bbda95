#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace nimbel {

using Task = std::function<void()>;

// A monotonic clock. Any thread may read it.
class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since an arbitrary fixed origin; never goes backwards.
  virtual std::int64_t nowNanoseconds() const = 0;
};

// The queue of the main thread: command handling, the capture lifecycle, deferred steps,
// timers and the duplex player run here, one task at a time, in the order they were posted.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  // Any thread. Runs `task` on the main thread after every task posted before it.
  virtual void post(Task task) = 0;
  // Any thread. Runs `task` on the main thread once `delay` has passed on the queue's clock.
  virtual void postAfter(std::chrono::nanoseconds delay, Task task) = 0;
};

}  // namespace nimbel
