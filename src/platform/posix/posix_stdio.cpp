#include "platform/posix/posix_stdio.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace nimbel {

void FileDescriptorOutput::writeLine(std::string_view line) {
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, next, left);
    if (written > 0) {
      next += written;
      left -= static_cast<std::size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait until the host reads again.
      pollfd waiting{fd_, POLLOUT, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno != EINTR) {
        return;
      }
    } else {
      return;  // closed or broken: the line is lost, the next one is tried as usual
    }
  }
}

FileDescriptorReadLoop::FileDescriptorReadLoop(int fd, ChunkHandler onChunk, EndHandler onEnd)
    : fd_(fd), onChunk_(std::move(onChunk)), onEnd_(std::move(onEnd)) {}

FileDescriptorReadLoop::~FileDescriptorReadLoop() {
  // A blocked read cannot be interrupted portably; the thread ends with the process.
  if (thread_.joinable()) {
    thread_.detach();
  }
}

void FileDescriptorReadLoop::start() {
  thread_ = std::thread([this] { run(); });
}

void FileDescriptorReadLoop::run() {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) {
      onChunk_(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd waiting{fd_, POLLIN, 0};
      ::poll(&waiting, 1, -1);
    } else {
      onEnd_();
      return;
    }
  }
}

void ignoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace nimbel
