/*
 * Keeps posted tasks in a map sorted by due time, then posting order, and runs them on the
 * caller's thread as runUntilIdle() or advance() reaches them on a virtual clock.
 */
#include "platform/sim/manual_main_queue.h"

#include <algorithm>

namespace nimbel {

void ManualMainQueue::post(Task task) {
  postAfter(std::chrono::nanoseconds(0), std::move(task));
}

void ManualMainQueue::postAfter(std::chrono::nanoseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  // A negative delay counts as zero; nextOrder_ keeps tasks with equal due times in posting order.
  const std::int64_t due_ns = now_ns_ + std::max<std::int64_t>(0, delay.count());
  tasks_.emplace(std::make_pair(due_ns, nextOrder_++), std::move(task));
}

std::int64_t ManualMainQueue::nowNanoseconds() const {
  std::lock_guard lock(mutex_);
  return now_ns_;
}

bool ManualMainQueue::takeDue(Task& task) {
  std::lock_guard lock(mutex_);
  if (tasks_.empty() || tasks_.begin()->first.first > now_ns_) {
    return false;
  }
  // Moved out under the lock but run after its release, so a task may itself post.
  task = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  return true;
}

int ManualMainQueue::runUntilIdle() {
  int ran = 0;
  Task task;
  while (takeDue(task)) {
    task();
    task = nullptr;
    ++ran;
  }
  return ran;
}

// With timers at 5 and 10 ns, advance(7 ns) from 0 runs the first at 5 and ends at 7, the second
// still pending.
int ManualMainQueue::advance(std::chrono::nanoseconds duration) {
  std::int64_t target_ns;
  {
    std::lock_guard lock(mutex_);
    target_ns = now_ns_ + std::max<std::int64_t>(0, duration.count());
  }
  int ran = runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty() || tasks_.begin()->first.first > target_ns) {
        now_ns_ = target_ns;
        break;
      }
      now_ns_ = tasks_.begin()->first.first;
    }
    ran += runUntilIdle();
  }
  return ran + runUntilIdle();
}

std::size_t ManualMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace nimbel
