// The capture process under hosts as they really are: a host that dies, and the minimal host
// of docs/examples, run against the simulated binary.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A program run with its standard streams on pipes, read line by line with deadlines.
class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          const std::string& folder = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (!folder.empty())
      posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> strings = environment;
    for (char** e = environ; *e != nullptr; ++e)
      strings.emplace_back(*e);
    std::vector<char*> env;
    for (auto& s : strings)
      env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (failed != 0)
      throw std::runtime_error("cannot start " + arguments[0]);
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0)
        ::close(fd);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void write(const std::string& text) {
    ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line of standard output without its LF; nothing at the deadline or at its end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return std::nullopt;
      pollfd ready{stdout_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[65536];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      if (n <= 0)
        return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the first that holds `text`; all lines read if none does.
  std::vector<std::string> readThrough(const std::string& text, std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      lines.push_back(*line);
      if (line->find(text) != std::string::npos)
        break;
    }
    return lines;
  }
  // Everything written to standard error, once the program has ended.
  std::string stderrText() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(stderr_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // The wait status once the program ends within `timeout`; nothing if it runs on.
  std::optional<int> waitFor(std::chrono::milliseconds timeout) {
    return waitForPid(pid_, timeout);
  }

  static std::optional<int> waitForPid(pid_t& pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      ::usleep(10000);  // polls for the end; the deadline is what bounds the wait
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pending_;
};

// Orphans of the programs a test starts come back to the test instead of the system's init, so
// the test can see whether they end, and how, and can clean up after them.
class OrphansComeBack {
 public:
  OrphansComeBack() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~OrphansComeBack() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  // Whether any child of this process is left, running or ended and not yet reaped.
  static bool anyChildLeft() {
    siginfo_t info = {};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  }
};

struct HostCase {
  const char* name;
  // Starts the capture given as its last argument on its own standard streams, prints the
  // capture's pid once the capture's starter is done, then waits.
  std::vector<std::string> host;
};

void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.name;
}

class HostProcess : public ::testing::TestWithParam<HostCase> {};

// A host killed with SIGKILL while a capture runs leaves no capture process behind, and the
// capture writes nothing after its host is gone. Until then it lives, also when the thread of
// the host that started it has ended: the kernel takes that thread's end for the parent's.
TEST_P(HostProcess, CaptureEndsSilentlyWhenItsHostIsKilled) {
  OrphansComeBack orphans;
  std::vector<std::string> arguments = GetParam().host;
  arguments.push_back(NIMBEL_CAPTURE_SIM_PATH);
  Program host(arguments, {});
  const auto pidLine = host.readLine(5000ms);
  ASSERT_TRUE(pidLine.has_value());
  pid_t capture = std::stoi(*pidLine);
  host.write(R"({"type":"start","consentConfirmed":true,"mode":"mic-only"})"
             "\n");
  const auto lines = host.readThrough("Microphone-only capture is active.", 10000ms);
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines.back().find("Microphone-only capture is active."), std::string::npos);

  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.waitFor(5000ms).has_value());
  const std::optional<int> ended = Program::waitForPid(capture, 10000ms);
  if (!ended) {
    ::kill(capture, SIGKILL);
    ::waitpid(capture, nullptr, 0);
  }
  ASSERT_TRUE(ended.has_value()) << "the capture outlived its host";
  // Frames already on their way may still arrive; nothing else does.
  while (auto line = host.readLine(2000ms)) {
    EXPECT_EQ(json::parse(*line, nullptr, false).value("type", ""), "audio_frame") << *line;
  }
  EXPECT_EQ(host.stderrText(), "");
  EXPECT_FALSE(OrphansComeBack::anyChildLeft());
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostProcess,
    ::testing::Values(HostCase{"shell",
                               {"/bin/sh", "-c",
                                R"(exec 3<&0; "$0" <&3 3<&- & echo "$!"; exec sleep 600)"}},
                      // The starter waits until the capture runs threads of its own, past its
                      // start-up, and the pid is told once the starter has ended.
                      HostCase{"started_from_a_thread_that_ended",
                               {"/usr/bin/python3", "-c",
                                "import os, subprocess, sys, threading, time\n"
                                "started = []\n"
                                "def start():\n"
                                "    capture = subprocess.Popen([sys.argv[1]])\n"
                                "    while len(os.listdir(f'/proc/{capture.pid}/task')) < 2:\n"
                                "        time.sleep(0.01)\n"
                                "    started.append(capture.pid)\n"
                                "starter = threading.Thread(target=start)\n"
                                "starter.start(); starter.join()\n"
                                "print(started[0], flush=True)\n"
                                "time.sleep(600)\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pid of the process that `pid` now has for a parent; nothing once `pid` has ended.
std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0)
      return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return std::nullopt;
}

// A host that ends at once after starting the capture, before the capture has even read who its
// parent is: the capture ends too, silently, having been left to init.
TEST(HostGoneBeforeTheCaptureLooked, CaptureEndsSilently) {
  Program starter(
      {"/bin/sh", "-c", R"(exec 3<&0; "$0" <&3 3<&- & echo "$!")", NIMBEL_CAPTURE_SIM_PATH}, {});
  const auto pidLine = starter.readLine(5000ms);
  ASSERT_TRUE(pidLine.has_value());
  const pid_t capture = std::stoi(*pidLine);
  // Not a child of this test: its end is seen through a pidfd (fails if it has ended already).
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, capture, 0));
  ASSERT_TRUE(ended >= 0 || errno == ESRCH) << "no pidfd: " << std::strerror(errno);
  ASSERT_TRUE(starter.waitFor(5000ms).has_value());
  const std::optional<pid_t> adopter = parentOf(capture);
  if (adopter && *adopter != 1) {
    if (ended >= 0)
      ::close(ended);
    ::kill(capture, SIGKILL);
    GTEST_SKIP() << "orphans here go to the subreaper " << *adopter
                 << ", which a capture cannot tell from a host";
  }
  if (ended >= 0) {
    pollfd gone{ended, POLLIN, 0};
    const bool endedInTime = ::poll(&gone, 1, 10000) == 1;
    ::close(ended);
    if (!endedInTime)
      ::kill(capture, SIGKILL);
    ASSERT_TRUE(endedInTime) << "the capture outlived a host that was gone before it looked";
  }
  EXPECT_EQ(starter.readLine(5000ms), std::nullopt) << "the capture wrote something";
  EXPECT_EQ(starter.stderrText(), "");
}

// The guide's minimal host (docs/examples/minimal-host.py) against the simulated binary: it
// ends with "stopped" and status 0 when its time is up or on Ctrl-C, with status 1 when the
// capture fails, and never leaves the capture process behind.
struct MinimalHostCase {
  const char* name;
  std::vector<std::string> environment;
  const char* seconds;
  bool interrupt;  // Ctrl-C once the capture runs
  const char* lastStatus;
  int exitStatus;
};

void PrintTo(const MinimalHostCase& c, std::ostream* out) {
  *out << c.name;
}

class MinimalHost : public ::testing::TestWithParam<MinimalHostCase> {};

TEST_P(MinimalHost, StopsCleanlyAndLeavesNoChildBehind) {
  const MinimalHostCase& c = GetParam();
  const std::string script = std::string(NIMBEL_SOURCE_DIR) + "/docs/examples/minimal-host.py";
  char folder[] = "/tmp/nimbel-minimal-host-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  OrphansComeBack orphans;
  Program host({"/usr/bin/python3", script, NIMBEL_CAPTURE_SIM_PATH, c.seconds}, c.environment,
               folder);
  std::vector<std::string> lines;
  if (c.interrupt) {
    lines = host.readThrough("Microphone-only capture is active.", 10000ms);
    ASSERT_FALSE(lines.empty());
    ::kill(host.pid(), SIGINT);
  }
  while (auto line = host.readLine(15000ms))
    lines.push_back(*line);
  const std::optional<int> status = host.waitFor(10000ms);
  ASSERT_TRUE(status.has_value()) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.exitStatus) << *status;
  EXPECT_FALSE(OrphansComeBack::anyChildLeft()) << "a capture process was left behind";
  EXPECT_EQ(host.stderrText(), "");

  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind(c.lastStatus, 0), 0u) << lines[lines.size() - 2];
  const std::string pcm = std::string(folder) + "/microphone.pcm";
  struct stat recorded = {};
  ASSERT_EQ(::stat(pcm.c_str(), &recorded), 0);
  EXPECT_EQ(lines.back(), std::to_string(recorded.st_size) + " bytes in microphone.pcm");
  if (c.exitStatus != 0) {
    EXPECT_EQ(recorded.st_size, 0);
  } else if (!c.interrupt) {
    EXPECT_GT(recorded.st_size, 0);
  }
  ::unlink(pcm.c_str());
  ::rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, MinimalHost,
    ::testing::Values(MinimalHostCase{"time_is_up", {}, "3", false, "stopped", 0},
                      MinimalHostCase{"ctrl_c", {}, "600", true, "stopped", 0},
                      MinimalHostCase{"permission_refused",
                                      {R"(NIMBEL_SIM_SCENARIO={"permission":{"granted":false}})"},
                                      "600",
                                      false,
                                      "error Microphone permission was not granted.",
                                      1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel
