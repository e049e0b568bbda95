/*
 * Runs tasks in order on one worker thread, which shares the mutex, task list and stop flag with
 * the queue object through state_. The destructor sets the flag, and the worker leaves only once
 * the list is empty.
 */
#include "platform/posix/real_serial_queue.h"

#include <pthread.h>

#include <utility>

namespace nimbel {

RealSerialQueue::RealSerialQueue(std::string label) : label_(std::move(label)) {
  // The worker gets its own reference to the state, which keeps it alive after a detach.
  worker_ = std::thread(&RealSerialQueue::runTasks, state_);
  // Thread names are limited to 15 bytes; the end of the label is the telling part.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

RealSerialQueue::~RealSerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // A thread cannot join itself, so the worker is detached when its own task destroys the queue.
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else {
    worker_.join();
  }
}

void RealSerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

void RealSerialQueue::runTasks(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&state] { return state->stopping || !state->tasks.empty(); });
    if (state->tasks.empty()) {
      return;  // stopping, and everything queued has run
    }
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace nimbel
