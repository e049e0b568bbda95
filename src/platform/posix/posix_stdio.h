#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "platform/line_output.h"

namespace nimbel {

// Writes lines to a file descriptor (standard output). A failed write drops the rest of that
// line and nothing else; a closed pipe is such a failure once SIGPIPE is ignored.
class FileDescriptorOutput final : public LineOutput {
 public:
  explicit FileDescriptorOutput(int fd) : fd_(fd) {}
  void writeLine(std::string_view line) override;

 private:
  const int fd_;
};

// Reads a file descriptor (standard input) on a thread of its own and hands each chunk on,
// one call at a time. At end of input, or on a read error, it calls `onEnd` once and stops
// reading: reading on would only return zero bytes again and spin.
class FileDescriptorReadLoop {
 public:
  using ChunkHandler = std::function<void(std::string_view)>;
  using EndHandler = std::function<void()>;

  FileDescriptorReadLoop(int fd, ChunkHandler onChunk, EndHandler onEnd);
  ~FileDescriptorReadLoop();
  FileDescriptorReadLoop(const FileDescriptorReadLoop&) = delete;
  FileDescriptorReadLoop& operator=(const FileDescriptorReadLoop&) = delete;

  // Starts the reading thread. The loop must outlive the process's use of it.
  void start();

 private:
  void run();

  const int fd_;
  ChunkHandler onChunk_;
  EndHandler onEnd_;
  std::thread thread_;
};

// Makes a write to a closed pipe fail with EPIPE instead of ending the process.
void ignoreBrokenPipeSignal();

}  // namespace nimbel
