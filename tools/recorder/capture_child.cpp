/*
 * Runs a program as a child process with its standard input and output on pipes. The constructor
 * forks and keeps the parent's pipe ends, sendLine feeds the child until closeInput, and end shuts
 * it down. Each wait goes through hasExited, which collects the exit status once and keeps it, so
 * end can run again from the destructor.
 */
#include "recorder/capture_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace nimbel::record {

CaptureChild::CaptureChild(const std::string& path) {
  if (::access(path.c_str(), X_OK) != 0) {
    throw std::runtime_error("cannot run the capture program " + path + ": " +
                             std::strerror(errno));
  }
  int in[2], out[2];
  // Close-on-exec keeps the child from holding the write end of its own input, which would hide
  // end of input from it; the dup2 copies lose the flag and survive exec.
  if (::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0)
    throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may die before prctl takes effect, and then no signal would come, so a changed
    // parent pid ends the child here.
    if (::getppid() != parent)
      ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
}

CaptureChild::~CaptureChild() {
  end();
  if (stdout_fd_ >= 0)
    ::close(stdout_fd_);
}

bool CaptureChild::sendLine(const std::string& line) {
  if (stdin_fd_ < 0)
    return false;
  std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void CaptureChild::closeInput() {
  if (stdin_fd_ >= 0)
    ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool CaptureChild::hasExited() {
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_)
    reaped_ = true;
  return reaped_;
}

int CaptureChild::end() {
  closeInput();
  using namespace std::chrono_literals;
  auto waitFor = [this](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!hasExited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return reaped_;
  };
  // Once reaped, the pid may be reused by another process, so signals go out only while hasExited
  // is false.
  if (!hasExited()) {
    ::kill(pid_, SIGTERM);
    if (!waitFor(1000ms)) {
      ::kill(pid_, SIGKILL);
      waitFor(5000ms);
    }
  }
  return status_;
}

}  // namespace nimbel::record
