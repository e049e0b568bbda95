#include "platform/pulse/picker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/pulse/display_text.h"

extern char** environ;

namespace nimbel::pulse {
namespace {

constexpr const char* kPickerProgram = "nimbel-picker";

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

std::string ownFolder() {
  std::array<char, 4096> path{};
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
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    const std::size_t to = std::min(folders.find(':', from), folders.size());
    const std::string entry = folders.substr(from, to - from);
    // Only absolute folders: an empty or relative entry would run whatever lies in the working
    // folder.
    if (!entry.empty() && entry.front() == '/' && executable(entry + "/" + kPickerProgram)) {
      return entry + "/" + kPickerProgram;
    }
    from = to + 1;
  }
  return {};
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
  std::vector<char*> arguments;
  for (auto& argument : argv) {
    arguments.push_back(argument.data());
  }
  arguments.push_back(nullptr);

  // Both of this process's ends are close-on-exec, so no other child holds the window's input
  // open after this process is gone.
  std::array<int, 2> input{-1, -1};
  std::array<int, 2> answers{-1, -1};
  if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(answers.data(), O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    for (int fd : {input[0], input[1], answers[0], answers[1]}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, answers[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else: not the host's descriptors that lack close-on-exec, as for every child.
  const int closing = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // This process ignores SIGPIPE and may block signals on its threads; the window starts with
  // the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGTERM, SIGINT}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = closing != 0 ? closing
                                   : posix_spawn(&pid, arguments[0], &actions, &attributes,
                                                 arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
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
  std::shared_ptr<PickerProcess> process(new PickerProcess);
  process->pid_ = pid;
  process->input_ = input[1];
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
  if (!ended_) {
    kill(pid_, SIGTERM);
  }
  return false;
}

void PickerProcess::close() {
  std::lock_guard lock(mutex_);
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  pending_.clear();
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGTERM);
  }
}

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
    for (const auto& line : splitter.feed({chunk.data(), static_cast<std::size_t>(got)})) {
      if (const auto answer = picker::decodeAnswer(line)) {
        heard(*answer);
      }
    }
  }
  ::close(answersFd);
  // Wait for the end without reaping, mark it ended, then reap: close() never signals a pid
  // that has been handed to another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace nimbel::pulse
