#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "platform/serial_queue.h"

namespace nimbel {

// A serial queue that runs nothing until the test says so: a stand-in for a blocked consumer.
class ManualSerialQueue final : public SerialQueue {
 public:
  void async(std::function<void()> task) override;
  // Runs queued tasks (and tasks they queue) in order on the caller's thread; returns how many.
  int runAll();
  // Runs at most one queued task; returns whether one ran.
  bool runOne();
  std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace nimbel
