#include "platform/posix/parent_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace nimbel {
namespace {

// The kernel sends it when the thread that started this process ends, which is not always the
// host's end: a host may start it from a thread that finishes while the host runs on. The
// parent's pid is the host's process id, so only a changed parent means the host is gone. Not
// SIGTERM, which a host sends to end this process and which must keep doing so.
constexpr int kParentGoneSignal = SIGUSR1;

std::atomic<pid_t> parentAtStart{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

void onParentGone(int) {
  if (::getppid() != parentAtStart.load()) {
    ::_exit(0);  // no exit handlers, no flushing: nothing more is written
  }
}

#if defined(__linux__)
// Whether this process runs in the machine's own pid namespace, whose pid 1 is the system's init
// (the kernel's fixed inode number of that namespace). In a container pid 1 may be the host.
bool inInitialPidNamespace() {
  constexpr ino_t kInitialPidNamespaceInode = 0xEFFFFFFCU;
  struct stat namespaceFile = {};
  return ::stat("/proc/self/ns/pid", &namespaceFile) == 0 &&
         namespaceFile.st_ino == kInitialPidNamespaceInode;
}
#endif

}  // namespace

void endWithParentProcess() {
#if defined(__linux__)
  // The parent first, before anything else could take time.
  parentAtStart.store(::getppid());
  struct sigaction action = {};
  action.sa_handler = onParentGone;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(kParentGoneSignal, &action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, kParentGoneSignal);
  // A host that went before the request was in place sends nothing. One that went while this
  // process was still being loaded left it to init before the parent could be read: init never
  // starts a capture, so a parent that is already init means the host is gone.
  if (parentAtStart.load() == 1 && inInitialPidNamespace()) {
    ::_exit(0);
  }
  onParentGone(0);
#endif
}

}  // namespace nimbel
