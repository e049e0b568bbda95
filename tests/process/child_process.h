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
// the running test. Read lines wait for that check in a temporary file, so a child that runs for
// an hour costs the test no memory.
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
  // How many lines the test has taken out of the pipe, wholly or in part, and not yet read.
  std::size_t bufferedLineCount() const;
  // Every line that arrives until `quiet` passes with nothing new.
  std::vector<std::string> readLinesUntilQuiet(std::chrono::milliseconds quiet);

  // Whatever the child wrote to standard error so far (read without waiting).
  std::string drainStderr();
  bool isRunning();
  // Whether the child ends before `timeout` passes.
  bool exitsWithin(std::chrono::milliseconds timeout);
  // User plus system CPU time of the child, in clock ticks.
  long cpuTicks() const;
  // The child's resident memory (VmRSS), in KiB.
  long residentKibibytes() const;
  // How many write calls the child has made, failed ones included (syscw of /proc/PID/io).
  long writeCalls() const;
  // Resizes the pipe of the child's standard output (rounded up by the kernel to a power-of-two
  // number of pages, at least one); the size it now has in bytes, or -1. To shrink a pipe that
  // holds more than the new size, what it holds is taken out first, into the lines to read.
  int resizeStdoutPipe(int bytes);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // Keeps a complete line of standard output for the schema check.
  void keepForSchema(const std::string& line);
  void flushKeptLines();

  std::string stdout_pending_;
  std::string kept_;       // lines read and not yet in the file, each with its LF
  std::string kept_path_;  // the temporary file of lines for the schema check
  int kept_fd_ = -1;
  bool exited_ = false;
};

}  // namespace nimbel::testing
