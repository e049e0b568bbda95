/*
 * Runs a private X server as a child process and drives its windows through shell commands. The
 * constructor forks the server and learns the display number through a pipe; run() then puts that
 * number in front of every command, and the searches, key presses and screenshots go through it.
 * Waiting means polling until a deadline. The destructor ends the child and reaps it.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace nimbel::testing {

using namespace std::chrono_literals;

bool virtualDisplayToolsInstalled() {
  return std::system(
             "for tool in Xvfb zenity xdotool import; do command -v $tool || exit 1; done "
             ">/dev/null 2>&1") == 0;
}

VirtualDisplay::VirtualDisplay() {
  int pipe[2];
  if (::pipe(pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    ::close(pipe[0]);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    // The pipe's write end stays open across exec, so Xvfb can write to it by number.
    const std::string fd = std::to_string(pipe[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe[1]);
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{pipe[0], POLLIN, 0};
    // The short timeout lets the loop look at the deadline again while Xvfb is silent.
    if (::poll(&poller, 1, 200) <= 0) {
      continue;
    }
    // A server that exits early ends the loop as well: the parent has closed its own write end, so
    // read returns 0.
    if (::read(pipe[0], &c, 1) != 1 || c == '\n') {
      break;
    }
    number += c;
  }
  ::close(pipe[0]);
  // The child is killed and reaped here because a constructor that throws never gets its
  // destructor run.
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

int VirtualDisplay::run(const std::string& command, std::string* output) const {
  const std::string full = "DISPLAY=" + name_ + " " + command + " 2>/dev/null";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::array<char, 256> chunk;
  std::size_t got;
  // Reads to the end even when the output is unwanted, so the command cannot block on a full pipe.
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    if (output != nullptr) {
      output->append(chunk.data(), got);
    }
  }
  const int status = ::pclose(pipe);
  // A shell ended by a signal gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<VirtualDisplay::Window> VirtualDisplay::waitForWindow(
    const std::string& title, std::chrono::milliseconds timeout,
    const std::string& otherPid) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string found;
    run("xdotool search --onlyvisible --name '" + title + "'", &found);
    std::size_t from = 0;
    while (from < found.size()) {
      // Takes one id per line: "12\n34\n" gives "12", then "34". The min covers a last line
      // without a newline.
      const auto end = std::min(found.find('\n', from), found.size());
      Window window{found.substr(from, end - from), {}};
      from = end + 1;
      if (window.id.empty()) {
        continue;
      }
      run("xdotool getwindowpid " + window.id, &window.pid);
      while (!window.pid.empty() && window.pid.back() == '\n') {
        window.pid.pop_back();
      }
      // A window without a readable pid is passed over and tried again on the next round.
      if (!window.pid.empty() && window.pid != otherPid) {
        return window;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

bool VirtualDisplay::waitUntilGone(const std::string& title,
                                   std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string found;
    run("xdotool search --onlyvisible --name '" + title + "'", &found);
    if (found.empty()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// `keys` goes unquoted so that the shell splits "Tab Return" into two key arguments; --sync waits
// for the focus before they are sent.
bool VirtualDisplay::press(const std::string& window, const std::string& keys) const {
  // There is no window manager: the window is given the focus directly.
  return run("xdotool windowfocus --sync " + window + " key --delay 50 " + keys) == 0;
}

bool VirtualDisplay::screenshot(const std::string& path) const {
  return run("import -window root '" + path + "'") == 0;
}

}  // namespace nimbel::testing
