/*
 * Finds the picker program, runs it as a child process with a pipe in each direction, and carries
 * messages and answers across. start() gives the write end to the object and the read end to a
 * detached thread running watch(), which turns output lines into heard calls and finishes with one
 * ended call. send() and close() share the input descriptor and the unsent text under one mutex.
 */
#include "platform/pulse/picker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/pulse/child_spawn.h"
#include "platform/pulse/display_text.h"

namespace nimbel::pulse {
namespace {

constexpr const char* kPickerProgram = "nimbel-picker";

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

std::string ownFolder() {
  std::array<char, 4096> path{};
  // readlink adds no terminating NUL, so the returned length marks where the path ends.
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) {
    return {};
  }
  const std::string executablePath(path.data(), static_cast<std::size_t>(length));
  return executablePath.substr(0, executablePath.rfind('/'));
}

}  // namespace

std::string findPickerProgram() {
  const std::string folder = ownFolder();
  if (!folder.empty() && executable(folder + "/" + kPickerProgram)) {
    return folder + "/" + kPickerProgram;
  }
  return findProgram(kPickerProgram);
}

std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return displayText(name);
}

std::shared_ptr<PickerProcess> PickerProcess::start(std::vector<std::string> argv, Heard heard,
                                                    Ended ended, std::string& error) {
  if (argv.empty()) {
    error = std::strerror(EINVAL);
    return nullptr;
  }
  argv.push_back("--parent");
  argv.push_back(std::to_string(getpid()));
  // Both of this process's ends are close-on-exec, so no other child holds the window's input
  // open after this process is gone.
  std::array<int, 2> input{};
  std::array<int, 2> answers{};
  if (!makePipes(input, answers, error)) {
    return nullptr;
  }
  pid_t pid = -1;
  // The child gets its own copies of these two ends. This process must drop its copy of the
  // answers' write end, or watch() would never reach end of file.
  const int spawned = spawnChild(argv, input[0], answers[1], -1, pid);
  ::close(input[0]);
  ::close(answers[1]);
  if (spawned != 0) {
    error = argv[0] + ": " + std::strerror(spawned);
    ::close(input[1]);
    ::close(answers[0]);
    return nullptr;
  }
  // Writes never block the main thread: what does not fit waits for the next send.
  fcntl(input[1], F_SETFL, fcntl(input[1], F_GETFL) | O_NONBLOCK);
  std::shared_ptr<PickerProcess> process(new PickerProcess(pid));
  process->input_ = input[1];
  // The captured pointer keeps the object alive until watch() returns, so dropping the returned
  // pointer does not by itself close the window's input. The thread also owns answers[0], which
  // watch() closes.
  std::thread([process, fd = answers[0], heard = std::move(heard), ended = std::move(ended)] {
    process->watch(fd, heard, ended);
  }).detach();
  return process;
}

PickerProcess::~PickerProcess() {
  if (input_ >= 0) {
    ::close(input_);
  }
}

bool PickerProcess::send(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (input_ < 0) {
    return false;
  }
  // Appending behind any leftover keeps the byte order, so a line cut short by a full pipe is
  // completed before the new one starts.
  pending_ += line;
  while (!pending_.empty()) {
    const ssize_t written = write(input_, pending_.data(), pending_.size());
    if (written > 0) {
      pending_.erase(0, static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // The limit applies to what is left after writing: 1048576 bytes may wait, one more ends the
    // window.
    if (written < 0 && errno == EAGAIN && pending_.size() <= kMaxPending_bytes) {
      return true;  // the window is busy; the rest goes with the next message
    }
    break;  // gone (EPIPE), or not reading at all
  }
  if (pending_.empty()) {
    return true;
  }
  pending_.clear();
  ::close(input_);
  input_ = -1;
  child_.signal(SIGTERM);
  return false;
}

void PickerProcess::close() {
  std::lock_guard lock(mutex_);
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  pending_.clear();
  child_.signal(SIGTERM);
}

// No lock is held while the handlers run, so one of them may call close().
void PickerProcess::watch(int answersFd, Heard heard, Ended ended) {
  picker::LineSplitter splitter;
  std::array<char, 4096> chunk;
  while (true) {
    const ssize_t got = read(answersFd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    // A read can stop in the middle of a line; the splitter keeps that part for the next read.
    for (const auto& line : splitter.feed({chunk.data(), static_cast<std::size_t>(got)})) {
      if (const auto answer = picker::decodeAnswer(line)) {
        heard(*answer);
      }
    }
  }
  ::close(answersFd);
  ended(child_.reap());
}

}  // namespace nimbel::pulse
