#pragma once

#include <string_view>

namespace nimbel {

// Where finished output lines go: standard output in the process, a recorder in tests.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  // The writer's queue thread. Writes every byte of `line` (which ends in LF) or gives up
  // quietly on an error; never throws.
  virtual void writeLine(std::string_view line) = 0;
};

}  // namespace nimbel
