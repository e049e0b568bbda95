#include "platform/pulse/dialog_process.h"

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
#include <thread>

extern char** environ;

namespace nimbel::pulse {
namespace {

// The full path of `program` found in PATH, or nothing.
std::string findInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    const std::size_t to = std::min(folders.find(':', from), folders.size());
    const std::string folder = folders.substr(from, to - from);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    from = to + 1;
  }
  return {};
}

void closeQuietly(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

}  // namespace

std::shared_ptr<DialogProcess> DialogProcess::start(const std::vector<std::string>& argv, Done done,
                                                    std::string& error) {
  if (argv.empty()) {
    error = std::strerror(EINVAL);
    return nullptr;
  }
  const std::string program = findInPath(argv[0]);
  if (program.empty()) {
    error = argv[0] + ": " + std::strerror(ENOENT);
    return nullptr;
  }
  // The dialog must not outlive the process: setpriv (util-linux) asks the kernel to end it
  // when the spawning thread ends, and a fixed shell line then checks that its parent is still
  // this process, for a process killed before the request was made. The program and its
  // arguments reach the shell as arguments, never as its command line. Without setpriv the
  // dialog is started directly.
  std::vector<std::string> command;
  const std::string setpriv = findInPath("setpriv");
  if (!setpriv.empty()) {
    command = {setpriv,
               "--pdeathsig",
               "TERM",
               "--",
               "/bin/sh",
               "-c",
               "[ \"$PPID\" = \"$0\" ] || exit 125; exec \"$@\"",
               std::to_string(getpid())};
  }
  command.push_back(program);
  command.insert(command.end(), argv.begin() + 1, argv.end());
  std::vector<char*> arguments;
  for (auto& argument : command) {
    arguments.push_back(argument.data());
  }
  arguments.push_back(nullptr);

  std::array<int, 2> output{-1, -1};
  std::array<int, 2> errors{-1, -1};
  if (pipe2(output.data(), O_CLOEXEC) != 0 || pipe2(errors.data(), O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    for (int fd : {output[0], output[1], errors[0], errors[1]}) {
      closeQuietly(fd);
    }
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  // Nothing else: not the host's descriptors that lack close-on-exec, nor any a library of this
  // process opened without it.
  const int closing = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // This process ignores SIGPIPE and may block signals on its threads; the dialog starts with
  // the defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = closing != 0 ? closing
                                   : posix_spawn(&pid, arguments[0], &actions, &attributes,
                                                 arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  ::close(errors[1]);
  if (spawned != 0) {
    error = program + ": " + std::strerror(spawned);
    ::close(output[0]);
    ::close(errors[0]);
    return nullptr;
  }
  std::shared_ptr<DialogProcess> dialog(new DialogProcess);
  dialog->pid_ = pid;
  std::thread([dialog, outputFd = output[0], errorsFd = errors[0], done = std::move(done)] {
    dialog->watch(outputFd, errorsFd, done);
  }).detach();
  return dialog;
}

void DialogProcess::watch(int outputFd, int errorsFd, Done done) {
  Result result;
  std::array<pollfd, 2> fds{pollfd{outputFd, POLLIN, 0}, pollfd{errorsFd, POLLIN, 0}};
  std::array<char, 4096> chunk;
  int open = 2;
  while (open > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
      if (got > 0) {
        std::string& into = i == 0 ? result.output : result.errors;
        into.append(chunk.data(), static_cast<std::size_t>(got));
        if (i == 1 && into.size() > kMaxErrors_bytes) {
          into.erase(0, into.size() - kMaxErrors_bytes);
        }
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const auto& fd : fds) {
    closeQuietly(fd.fd);
  }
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
  result.exited = WIFEXITED(status);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  done(std::move(result));
}

void DialogProcess::close() {
  std::lock_guard lock(mutex_);
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGTERM);
  }
}

}  // namespace nimbel::pulse
