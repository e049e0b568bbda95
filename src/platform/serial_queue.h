#pragma once

#include <functional>

namespace nimbel {

// A queue that runs its tasks one at a time, in submission order, off the caller's thread.
class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  // Any thread. Never blocks; `task` runs later on the queue.
  virtual void async(std::function<void()> task) = 0;
};

}  // namespace nimbel
