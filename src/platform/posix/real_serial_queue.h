#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/serial_queue.h"

namespace nimbel {

// A serial queue with a thread of its own. Destruction lets what is queued run, then joins;
// destroyed from one of its own tasks (its owner released there), it lets the thread finish
// the queue on its own instead.
class RealSerialQueue final : public SerialQueue {
 public:
  explicit RealSerialQueue(std::string label);
  ~RealSerialQueue() override;
  RealSerialQueue(const RealSerialQueue&) = delete;
  RealSerialQueue& operator=(const RealSerialQueue&) = delete;

  void async(std::function<void()> task) override;
  const std::string& label() const { return label_; }

 private:
  // Shared with the thread, so that it outlives a queue destroyed from its own task.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void runTasks(std::shared_ptr<State> state);

  const std::string label_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

}  // namespace nimbel
