#pragma once

#include <cstdint>

namespace nimbel {

// Numbers the successive lives of one thing (a capture, a microphone start, a stream), so that
// a callback scheduled for one life can tell, when it arrives late, whether that life is still
// the current one. Numbers start at 1; 0 names no life at all.
class Generation {
 public:
  using Number = std::uint64_t;

  // Begins a new life; every number given before is stale from now on.
  Number advance() { return ++current_; }
  Number current() const { return current_; }
  bool isCurrent(Number number) const { return number == current_; }

 private:
  Number current_ = 0;
};

}  // namespace nimbel
