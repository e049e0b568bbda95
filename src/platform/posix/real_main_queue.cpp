/*
 * Runs posted tasks one at a time on the thread inside run(), fed by a ready list and a timer heap
 * that share one mutex. Posting wakes the loop, which moves due timers behind the tasks already
 * ready before taking the next.
 */
#include "platform/posix/real_main_queue.h"

#include <utility>

namespace nimbel {

std::int64_t SteadyClock::nowNanoseconds() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void RealMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void RealMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  const auto due = std::chrono::steady_clock::now() + delay;
  {
    std::lock_guard lock(mutex_);
    timers_.push(Timer{due, nextTimerOrder_++, std::move(task)});
  }
  wake_.notify_one();
}

void RealMainQueue::run() {
  std::unique_lock lock(mutex_);
  while (!quitting_) {
    const auto now = std::chrono::steady_clock::now();
    // Timers that have come due join the ready tasks in due order.
    while (!timers_.empty() && timers_.top().due <= now) {
      // top() is const, so the cast allows the move; the heap compares due and order alone, so an
      // emptied task does not disturb pop().
      ready_.push_back(std::move(const_cast<Timer&>(timers_.top()).task));
      timers_.pop();
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      // Runs unlocked, so a task may itself post or quit.
      task();
      task = nullptr;  // captured state is released off the lock
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timers_.top().due);
    }
  }
  quitting_ = false;
}

void RealMainQueue::quit() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
  }
  wake_.notify_one();
}

}  // namespace nimbel
