/*
 * Finds a program, makes the pipes to talk to it, starts it and follows it to its end. The
 * descriptors from makePipes() go to spawnChild(), which leaves the caller's copies open for the
 * caller to close. The pid it yields goes to a ChildEnd, whose mutex orders signal() against
 * reap().
 */
#include "platform/pulse/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace nimbel::pulse {

std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= folders.size()) {
    // The last entry has no ':' after it, so its end is the string's size and `from` then passes
    // that size, ending the loop: "/usr/bin:/bin" is read from 0, then 9, and stops at 14.
    const std::size_t to = std::min(folders.find(':', from), folders.size());
    const std::string folder = folders.substr(from, to - from);
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = folder + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    from = to + 1;
  }
  return {};
}

bool makePipes(std::array<int, 2>& first, std::array<int, 2>& second, std::string& error) {
  // -1 marks an end not opened, so the clean-up closes the first pipe alone when the second one
  // fails.
  first = {-1, -1};
  second = {-1, -1};
  if (pipe2(first.data(), O_CLOEXEC) == 0 && pipe2(second.data(), O_CLOEXEC) == 0) {
    return true;
  }
  // Read before the closes below, which may change errno.
  error = std::strerror(errno);
  for (int fd : {first[0], first[1], second[0], second[1]}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  return false;
}

int spawnChild(const std::vector<std::string>& argv, int input, int output, int errors,
               pid_t& pid) {
  if (argv.empty()) {
    return EINVAL;
  }
  std::vector<char*> arguments;
  for (const auto& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[] = {input, output, errors};
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    // The copy dup2 makes is not close-on-exec, so the child keeps it while a close-on-exec
    // original goes.
    if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The actions run in the order added: closing before the copies would take away their sources.
  // If this one cannot be added, nothing is spawned and its error is returned.
  const int closing = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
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
  // Without these flags the mask and the defaults set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int spawned = closing != 0 ? closing
                                   : posix_spawn(&pid, arguments[0], &actions, &attributes,
                                                 arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// The lock is held across kill(), so reap() cannot mark and reap the child between the check and
// the signal.
void ChildEnd::signal(int signal) {
  std::lock_guard lock(mutex_);
  if (!ended_ && pid_ > 0) {
    kill(pid_, signal);
  }
}

int ChildEnd::reap() {
  // Wait for the end without reaping, mark it ended, then reap.
  siginfo_t info{};
  // WNOWAIT leaves the ended child a zombie, which keeps its pid taken until waitpid() below. The
  // wait runs without the lock, so signal() still gets through meanwhile.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nimbel::pulse
