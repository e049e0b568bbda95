/*
 * Holds queued tasks in a deque and runs them in order on whichever thread calls runOne() or
 * runAll().
 */
#include "platform/sim/manual_serial_queue.h"

#include <utility>

namespace nimbel {

void ManualSerialQueue::async(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

bool ManualSerialQueue::runOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      return false;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Runs with the lock released, so the task can call async() without deadlocking.
  task();
  return true;
}

int ManualSerialQueue::runAll() {
  int ran = 0;
  while (runOne()) {
    ++ran;
  }
  return ran;
}

std::size_t ManualSerialQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace nimbel
