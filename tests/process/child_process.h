#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace nimbel::testing {

// The capture binary as a host runs it: a child with its three standard streams on pipes.
// Reads wait with a deadline, never with a fixed sleep. Every line the child wrote to standard
// output, read by the test or left in the pipe, is checked against the output schema
// (docs/schema/output.schema.json) when the object goes away; a line that does not match fails
// the running test.
class ChildProcess {
 public:
  explicit ChildProcess(const std::string& path, const std::vector<std::string>& environment = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `bytes` to the child's standard input.
  void write(const std::string& bytes);
  void closeStdin();
  void closeStdout();

  // The next complete line of standard output (without LF), or nothing at the deadline.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Every line that arrives until `quiet` passes with nothing new.
  std::vector<std::string> readLinesUntilQuiet(std::chrono::milliseconds quiet);

  // Whatever the child wrote to standard error so far (read without waiting).
  std::string drainStderr();
  bool isRunning();
  // Whether the child ends before `timeout` passes.
  bool exitsWithin(std::chrono::milliseconds timeout);
  // User plus system CPU time of the child, in clock ticks.
  long cpuTicks() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_pending_;
  std::vector<std::string> lines_;  // every complete line of standard output, for the schema
  bool exited_ = false;
};

}  // namespace nimbel::testing
