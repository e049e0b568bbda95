#pragma once

#include <sys/types.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace nimbel::pulse {

// The dialog programs' common ground: how a child is found, started and reaped.

// The full path of `program` in PATH's absolute folders (a relative or empty entry would run
// whatever lies in the working folder); a name holding '/' is taken as it is. Empty when none is
// executable.
std::string findProgram(const std::string& program);

// Two close-on-exec pipes; false, with the system's words in `error` and none left open, when
// the system refuses.
bool makePipes(std::array<int, 2>& first, std::array<int, 2>& second, std::string& error);

// Starts `argv` (argv[0] a path) with `input`, `output` and `errors` as its standard streams
// (-1: /dev/null) and no other descriptor of this process, not even one the host handed on
// without close-on-exec. This process ignores SIGPIPE and may block signals on its threads: the
// child starts with an empty signal mask and SIGPIPE, SIGTERM and SIGINT at their defaults.
// 0 with the child's pid, or the error number.
int spawnChild(const std::vector<std::string>& argv, int input, int output, int errors, pid_t& pid);

// A started child until it is reaped. Its end is marked before it is reaped, so signal() never
// reaches a pid the system has handed to another process.
class ChildEnd {
 public:
  explicit ChildEnd(pid_t pid) : pid_(pid) {}
  ChildEnd(const ChildEnd&) = delete;
  ChildEnd& operator=(const ChildEnd&) = delete;

  // Any thread. Sends `signal` unless the child has ended.
  void signal(int signal);
  // The watcher thread, once: waits for the end and reaps the child. Its exit status, or -1 when
  // a signal ended it.
  int reap();

 private:
  std::mutex mutex_;
  const pid_t pid_;
  bool ended_ = false;  // under mutex_
};

}  // namespace nimbel::pulse
