#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial_queue.h"

namespace nimbel {

// A serial queue with a thread of its own. Destruction runs what is queued, then joins.
class RealSerialQueue final : public SerialQueue {
 public:
  explicit RealSerialQueue(std::string label);
  ~RealSerialQueue() override;
  RealSerialQueue(const RealSerialQueue&) = delete;
  RealSerialQueue& operator=(const RealSerialQueue&) = delete;

  void async(std::function<void()> task) override;
  const std::string& label() const { return label_; }

 private:
  void runTasks();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace nimbel
