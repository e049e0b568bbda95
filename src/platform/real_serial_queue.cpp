#include "platform/real_serial_queue.h"

#include <pthread.h>

#include <utility>

namespace nimbel {

RealSerialQueue::RealSerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { runTasks(); });
  // Thread names are limited to 15 bytes; the end of the label is the telling part.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(worker_.native_handle(), name.c_str());
}

RealSerialQueue::~RealSerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void RealSerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void RealSerialQueue::runTasks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) {
      return;  // stopping, and everything queued has run
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace nimbel
