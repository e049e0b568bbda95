#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse/child_spawn.h"
#include "platform/pulse/picker_protocol.h"

namespace nimbel::pulse {

// The picker window's program: nimbel-picker next to this process's executable, else the first
// in PATH; empty when there is none (the caller falls back to zenity).
std::string findPickerProgram();

// The name of process `pid` (its comm), cleaned for the window's title; empty when unknown.
std::string processName(pid_t pid);

// The picker window (nimbel-picker) as a child process with a pipe each way: the capture
// writes the window's messages to its standard input and hears its answers from its standard
// output; its standard error goes to /dev/null, so nothing of it reaches this process's own.
// The window ends when its input ends (close(), or this process ending), so it never outlives
// this process: the write end is never inherited by another child. A watcher thread of its own
// reads the answers, reaps the process and reports its end; nothing waits for it on the caller's
// thread.
class PickerProcess {
 public:
  // Watcher thread: each answer as it arrives, then once the end (the exit status, or -1 when
  // a signal ended it).
  using Heard = std::function<void(const picker::Answer& answer)>;
  using Ended = std::function<void(int exitStatus)>;

  // Main thread (the process's death signal is tied to the thread that starts it). Starts
  // `argv` (the program with "--parent" and this process's pid appended); nothing, with the
  // system's words in `error`, when it cannot start.
  static std::shared_ptr<PickerProcess> start(std::vector<std::string> argv, Heard heard,
                                              Ended ended, std::string& error);
  ~PickerProcess();

  // Main thread. Writes one encoded message. A window that does not read keeps what does not
  // fit in the pipe until the next send, up to kMaxPending_bytes; beyond that, or once the
  // window is gone, false (and the window is closed).
  bool send(const std::string& line);
  // Any thread. Ends the input, so the window ends without an answer, and asks it to end
  // (SIGTERM) in case it does not read; `ended` still runs.
  void close();

  static constexpr std::size_t kMaxPending_bytes = 1 << 20;

 private:
  explicit PickerProcess(pid_t pid) : child_(pid) {}
  void watch(int answersFd, Heard heard, Ended ended);

  ChildEnd child_;
  std::mutex mutex_;
  int input_ = -1;       // under mutex_; -1 once closed
  std::string pending_;  // under mutex_
};

}  // namespace nimbel::pulse
