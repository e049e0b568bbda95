/*
 * Starts a program on three pipes and turns its standard output into lines. Output gathers in
 * stdout_pending_, readLine cuts complete lines from it, and each line returned is also kept for
 * the schema check, first in memory and then in a temporary file. The destructor ends the child,
 * reads what is left, writes out the kept lines and runs the validator once. Once isRunning has
 * reaped the child, exited_ keeps later calls from signalling or waiting for a pid that may belong
 * to another process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace nimbel::testing {
namespace {

// A file of the repository: the tests run from build folders anywhere, and the build names the
// source folder (not __FILE__, which a compiler cache may make relative).
std::string repositoryFile(const std::string& relative) {
  return std::string(NIMBEL_SOURCE_DIR) + "/" + relative;
}

// One validator run for all of a child's lines, kept in the file at `path`: starting it per
// line would be far too slow. Debian's own python3, which has python3-jsonschema
// (scripts/install-deps.sh).
void expectLinesMatchOutputSchema(const std::string& path) {
  // The quotes keep paths with spaces in one piece. popen hands back standard output only, so 2>&1
  // brings Python's own errors into the report too.
  const std::string command =
      "/usr/bin/python3 '" + repositoryFile("tests/process/validate_output_lines.py") + "' '" +
      repositoryFile("docs/schema/output.schema.json") + "' '" + path + "' 2>&1";
  std::string report;
  if (FILE* validator = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    // The report is read to its end before pclose, which waits for the validator; a validator
    // blocked on a full pipe would never finish.
    while ((n = std::fread(buffer, 1, sizeof buffer, validator)) > 0)
      report.append(buffer, n);
    const int status = ::pclose(validator);
    EXPECT_EQ(status, 0) << "lines that do not match docs/schema/output.schema.json:\n" << report;
  } else {
    ADD_FAILURE() << "cannot run " << command;
  }
}

// A number from a /proc file of `pid`: the first whitespace-separated field after `key`.
long procField(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 matches only at the start of the line. stol then skips the blanks and
    // stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key, 0) == 0)
      return std::stol(line.substr(key.size()));
  }
  // Reached when the file cannot be opened or no line starts with the key.
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  // With close-on-exec the child keeps only the three descriptors duplicated below. If it
  // inherited the writing end of its own input, closeStdin would never give it an end of file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The test's settings go before the inherited ones because getenv returns the first match, so
  // they win over a variable of the same name.
  std::vector<std::string> env_strings = environment;
  for (char** e = environ; *e; ++e)
    env_strings.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken only when the list is complete, as a growing vector moves its strings and
  // would leave them dangling.
  for (auto& s : env_strings)
    env.push_back(s.data());
  env.push_back(nullptr);
  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data()) != 0) {
    throw std::runtime_error("spawn failed: " + path);
  }
  // The child's ends are closed here after the spawn. While this process held the writing end of
  // the output pipe, reading it would never reach the end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  // Standard error is made non-blocking for drainStderr. SIGPIPE is ignored so that writing to a
  // child that is gone fails with an error instead of killing the test program.
  stderr_fd_ = err[0];
  ::fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // What the test did not read is checked too: the child is gone, so the pipe ends.
  if (stdout_fd_ >= 0) {
    while (readLine(std::chrono::milliseconds(1000))) {
    }
  }
  // Less than 1 MiB of output has not reached the file before this point, so the flush must
  // precede the check.
  flushKeptLines();
  if (kept_fd_ >= 0) {
    ::close(kept_fd_);
    expectLinesMatchOutputSchema(kept_path_);
    ::unlink(kept_path_.c_str());
  }
  for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0)
      ::close(fd);
  }
}

void ChildProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  // A pipe may take only part of the bytes, so the rest is sent in further rounds.
  while (done < bytes.size()) {
    const ssize_t n = ::write(stdin_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw std::runtime_error("write to child failed");
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeStdin() {
  ::close(stdin_fd_);
  // Marks the descriptor as closed; the destructor would otherwise close the number again, which
  // may be in use for something else by then.
  stdin_fd_ = -1;
}

void ChildProcess::closeStdout() {
  ::close(stdout_fd_);
  stdout_fd_ = -1;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already taken from the pipe are served first, even when the timeout is zero.
    if (const auto lf = stdout_pending_.find('\n'); lf != std::string::npos) {
      std::string line = stdout_pending_.substr(0, lf);
      stdout_pending_.erase(0, lf + 1);
      keepForSchema(line);
      return line;
    }
    // The time left is worked out anew in each round, so pieces of a line that trickle in do not
    // extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd ready{stdout_fd_, POLLIN, 0};
    // A timeout and an interrupted wait both go back to the deadline check, which decides.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
      continue;
    char buffer[65536];
    const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0)
      return std::nullopt;  // end of output
    stdout_pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t ChildProcess::bufferedLineCount() const {
  // Counts line feeds, so an unfinished last line is not included.
  return static_cast<std::size_t>(std::count(stdout_pending_.begin(), stdout_pending_.end(), '\n'));
}

std::vector<std::string> ChildProcess::readLinesUntilQuiet(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  // The quiet time starts again after each complete line. The end of output ends the loop at once.
  while (auto line = readLine(quiet))
    lines.push_back(*line);
  return lines;
}

std::string ChildProcess::drainStderr() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  // With nothing more to read, the non-blocking read returns -1 and the loop ends without waiting.
  while ((n = ::read(stderr_fd_, buffer, sizeof buffer)) > 0)
    text.append(buffer, n);
  return text;
}

bool ChildProcess::isRunning() {
  if (exited_)
    return false;
  int status = 0;
  // A successful waitpid also reaps the child, after which its pid may be reused.
  if (::waitpid(pid_, &status, WNOHANG) == pid_)
    exited_ = true;
  return !exited_;
}

bool ChildProcess::exitsWithin(std::chrono::milliseconds timeout) {
  if (exited_)
    return true;
  // A pidfd becomes readable when the process ends, so poll can wait for that without repeated
  // checks. If it cannot be opened, the answer is simply the state at this moment.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(timeout.count()));
    ::close(pidfd);
  }
  return !isRunning();
}

void ChildProcess::keepForSchema(const std::string& line) {
  kept_ += line;
  kept_ += '\n';
  // 1u << 20 is 1 MiB.
  if (kept_.size() >= (1u << 20))
    flushKeptLines();
}

void ChildProcess::flushKeptLines() {
  if (kept_.empty())
    return;
  if (kept_fd_ < 0) {
    // A writable array, since mkstemp replaces the X's in place; the finished name is copied to
    // kept_path_ afterwards.
    char path[] = "/tmp/nimbel-output-lines-XXXXXX";
    kept_fd_ = ::mkstemp(path);
    if (kept_fd_ < 0) {
      ADD_FAILURE() << "cannot make a file for the output lines";
      // Dropped so that memory does not grow; the failure has already been recorded.
      kept_.clear();
      return;
    }
    kept_path_ = path;
  }
  for (std::size_t done = 0; done < kept_.size();) {
    const ssize_t n = ::write(kept_fd_, kept_.data() + done, kept_.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot keep the output lines in " << kept_path_;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  kept_.clear();
}

long ChildProcess::residentKibibytes() const {
  return procField(pid_, "status", "VmRSS:");
}

long ChildProcess::writeCalls() const {
  return procField(pid_, "io", "syscw:");
}

int ChildProcess::resizeStdoutPipe(int bytes) {
  // The child keeps writing, so the pipe may fill again between taking out and resizing.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int size = ::fcntl(stdout_fd_, F_SETPIPE_SZ, bytes);
    // EBUSY means that the pipe holds more than the new size. Other errors would not go away by
    // emptying it.
    if (size >= 0 || errno != EBUSY)
      return size;
    pollfd ready{stdout_fd_, POLLIN, 0};
    // Polling with no wait takes out only what is already there, as a read from an empty pipe
    // would block. Appending keeps the lines in order for readLine.
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
      char buffer[65536];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
      if (n <= 0)
        break;
      stdout_pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return -1;
}

long ChildProcess::cpuTicks() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(content.substr(content.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the command name are cut off above. Fields 14 and 15
  // are the user and system time.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14)
      utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace nimbel::testing
