#include "platform/pulse/dialog_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/pulse/child_spawn.h"

namespace nimbel::pulse {
namespace {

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
  const std::string program = findProgram(argv[0]);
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
  const std::string setpriv = findProgram("setpriv");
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
  std::array<int, 2> output{};
  std::array<int, 2> errors{};
  if (!makePipes(output, errors, error)) {
    return nullptr;
  }
  pid_t pid = -1;
  const int spawned = spawnChild(command, -1, output[1], errors[1], pid);
  ::close(output[1]);
  ::close(errors[1]);
  if (spawned != 0) {
    error = program + ": " + std::strerror(spawned);
    ::close(output[0]);
    ::close(errors[0]);
    return nullptr;
  }
  std::shared_ptr<DialogProcess> dialog(new DialogProcess(pid));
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
  result.exitStatus = child_.reap();
  result.exited = result.exitStatus >= 0;
  done(std::move(result));
}

void DialogProcess::close() {
  child_.signal(SIGTERM);
}

}  // namespace nimbel::pulse
