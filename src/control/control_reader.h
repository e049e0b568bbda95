#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "control/capture_command.h"
#include "output/bounded_json_writer.h"
#include "platform/main_queue.h"

namespace nimbel {

// Frames standard input into LF-terminated control lines, enforces the 4096-byte limits,
// decodes each line afresh and hands each command to the main queue in arrival order.
// Rejected input is answered with an "error" status straight from the reader's thread.
// onBytes() and onEndOfInput() are called on the reader's thread and never overlap.
class ControlReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;

  using CommandHandler = std::function<void(const CaptureCommand&)>;

  // `handle` runs on the main queue, once per accepted line and once for end of input.
  ControlReader(MainQueue& mainQueue, BoundedJSONWriter& writer, CommandHandler handle);

  // Bytes just read from standard input.
  void onBytes(std::string_view chunk);
  // A read returned no bytes. The first call schedules one "stop"; later calls do nothing.
  // An unterminated last line is never decoded.
  void onEndOfInput();

  std::size_t pendingBytes() const { return pending_.size(); }

 private:
  void takeLine(std::string_view line);

  MainQueue& mainQueue_;
  BoundedJSONWriter& writer_;
  CommandHandler handle_;
  std::string pending_;  // bytes after the last LF; never more than 4096 between calls
  bool endOfInputSeen_ = false;
};

}  // namespace nimbel
