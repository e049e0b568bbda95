/*
 * Starts a sound server through a script and steers it with signals sent to its daemon. The script
 * writes the server's address and the daemon's pid into a pipe; launch() keeps both, the address
 * as the environment of later clients and the pid as the target for freezing, thawing and killing.
 * A daemon pid of -1 means there is nothing to signal. restart() ends the old script before
 * launch() runs a new one in the same folder.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>

namespace nimbel::testing {
namespace {

// Forks `argv` with stdout on `stdoutFd` (or inherited when -1), in its own process group, and
// with SIGTERM sent to it when this process dies.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int stdoutFd) {
  // Taken before the fork, so the child can tell its real parent from whichever process adopts an
  // orphan.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() took effect sends no signal any more, so the child checks
    // for that itself. It leaves with _exit(), which neither runs the parent's exit handlers nor
    // flushes its copied output buffers.
    if (::getppid() != parent) {
      ::_exit(1);
    }
    if (stdoutFd >= 0) {
      ::dup2(stdoutFd, STDOUT_FILENO);
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    // putenv() keeps the pointer instead of copying; the strings stay alive until execvp()
    // replaces the process.
    for (const auto& entry : environment) {
      ::putenv(const_cast<char*>(entry.c_str()));
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Reads one line from `fd`, waiting at most until `deadline`.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  // Reads byte by byte so that nothing past the newline is consumed: launch() calls this twice on
  // one pipe. At the deadline or end of file the caller gets what has arrived so far, possibly an
  // empty string.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd poller{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative timeout would make poll() wait forever. A timeout or an
    // interrupted poll goes back to the deadline check.
    if (::poll(&poller, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
      continue;
    }
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      break;
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  return line;
}

}  // namespace

std::string soundServerChoice() {
  const char* choice = std::getenv("NIMBEL_SOUND_SERVER");
  return choice != nullptr && *choice != '\0' ? choice : "pulseaudio";
}

bool soundServerInstalled() {
  const std::string programs = soundServerChoice() == "pipewire"
                                   ? "pipewire pipewire-pulse wireplumber dbus-daemon pactl pacat"
                                   : "pulseaudio pactl pacat";
  return std::system(("for p in " + programs + "; do command -v $p >/dev/null 2>&1 || exit 1; done")
                         .c_str()) == 0;
}

std::string soundServerMissing() {
  return soundServerChoice() == "pipewire"
             ? "pipewire, pipewire-pulse or wireplumber is not installed "
               "(scripts/install-deps.sh installs them)"
             : "pulseaudio is not installed (scripts/install-deps.sh installs it)";
}

PrivateSoundServer::PrivateSoundServer() {
  // A writable array, since mkdtemp() replaces the X's in place.
  char folder[] = "/tmp/nimbel-e2e.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  folder_ = folder;
  launch();
  std::cout << "sound server: " << serverName() << std::endl;
}

void PrivateSoundServer::launch() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the script; the copy dup2() puts on its stdout does
  // not inherit the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  script_ = spawn({"bash", NIMBEL_SOUND_SERVER_SCRIPT, folder_}, {}, out[1]);
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string server = readLine(out[0], deadline);
  const std::string pid = readLine(out[0], deadline);
  ::close(out[0]);
  // A script that ends early or stays silent for the 20 s yields empty or partial lines, which
  // fail here too.
  if (server.rfind("PULSE_SERVER=", 0) != 0 || pid.rfind("PID=", 0) != 0) {
    ::kill(script_, SIGTERM);
    ::waitpid(script_, nullptr, 0);
    throw std::runtime_error("the private sound server did not start");
  }
  environment_ = server;
  // "PID=4711" gives 4711, while the address keeps its "PULSE_SERVER=" because putenv() wants the
  // whole entry.
  daemon_ = std::stoi(pid.substr(4));
}

PrivateSoundServer::~PrivateSoundServer() {
  // The script ends the daemon by its pid on the way out; a stopped daemon could not hear it.
  thaw();
  ::kill(script_, SIGTERM);
  ::waitpid(script_, nullptr, 0);
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);  // only if the script could not; harmless otherwise
  }
  std::system(("rm -rf '" + folder_ + "'").c_str());
}

std::string PrivateSoundServer::serverName() const {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = spawn({"pactl", "info"}, {environment_}, out[1]);
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string prefix = "Server Name: ";
  std::string name = "(unknown: pactl info did not say)";
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string line = readLine(out[0], deadline);
    // Also reached at end of file or at the deadline, leaving the fallback name.
    if (line.empty()) {
      break;
    }
    if (line.rfind(prefix, 0) == 0) {
      name = line.substr(prefix.size());
      break;
    }
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return name;
}

int PrivateSoundServer::run(const std::string& shellCommand) const {
  const pid_t pid = spawn({"sh", "-c", shellCommand + " >/dev/null 2>&1"}, {environment_}, -1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 when a signal ended the shell, distinct from every exit status (0 to 255).
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivateSoundServer::killDaemon() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGKILL);
  }
  // Forgets the pid so that later calls cannot signal a process that reuses it. The checks for a
  // positive pid matter as well: kill() with -1 addresses every process it may signal.
  daemon_ = -1;
}

void PrivateSoundServer::freeze() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGSTOP);
  }
}

void PrivateSoundServer::thaw() {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGCONT);
  }
}

void PrivateSoundServer::restart() {
  // SIGKILL also ends a stopped daemon, so a frozen server needs no thaw() first.
  killDaemon();
  ::kill(script_, SIGTERM);
  ::waitpid(script_, nullptr, 0);
  launch();
}

BackgroundCommand::BackgroundCommand(const PrivateSoundServer& server,
                                     const std::string& shellCommand)
    : pid_(spawn({"sh", "-c", shellCommand}, {server.environment()}, -1)) {}

// The negative pid addresses the process group that spawn() created, so the members of a pipeline
// go with the shell.
BackgroundCommand::~BackgroundCommand() {
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string toneInto(const std::string& sink, double frequency_hz, int seconds, double gain_db) {
  // Raw audio has no header, so rate, channels and sample format must agree on both sides of the
  // pipe. The parentheses make the redirection cover both programs.
  return "(sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth " + std::to_string(seconds) +
         " sine " + std::to_string(frequency_hz) + " gain " + std::to_string(gain_db) +
         " | pacat --raw -d " + sink +
         " --rate=48000 --channels=1 --format=s16le --latency-msec=20) 2>/dev/null";
}

}  // namespace nimbel::testing
