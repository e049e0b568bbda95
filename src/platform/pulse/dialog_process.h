#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/child_spawn.h"

namespace nimbel::pulse {

// A dialog program run as a child process: started from an argument vector (its program in
// PATH's absolute folders) without a shell,
// its standard input reading /dev/null and its standard output and error read into the result,
// so the process's own standard streams never reach it, nor any other descriptor of the process. A
// watcher thread of its own reads what it writes, reaps it and hands over the result; nothing waits
// for it on the caller's thread.
class DialogProcess {
 public:
  struct Result {
    bool exited = false;  // ended by exit (`exitStatus`), not by a signal
    int exitStatus = -1;
    std::string output;  // standard output
    std::string errors;  // standard error, its last kMaxErrors_bytes
  };
  using Done = std::function<void(Result result)>;

  // Main thread (the dialog is ended when that thread ends). Starts `argv`, its program looked
  // up in PATH, and runs `done` once, on the watcher thread, when it has ended. Nothing, with
  // the system's words in `error`, when it cannot start.
  static std::shared_ptr<DialogProcess> start(const std::vector<std::string>& argv, Done done,
                                              std::string& error);

  // Any thread. Asks a dialog that still runs to end (SIGTERM); its `done` still runs.
  void close();

  static constexpr std::size_t kMaxErrors_bytes = 4096;

 private:
  explicit DialogProcess(pid_t pid) : child_(pid) {}
  void watch(int outputFd, int errorsFd, Done done);

  ChildEnd child_;
};

}  // namespace nimbel::pulse
