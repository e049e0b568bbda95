#pragma once

namespace nimbel {

// Ends this process, without a word on any stream, once the process that started it (the
// host) is gone: nobody would read what it records, nor ever end it. End of input is not
// such an end; it only stops the capture.
//
// Linux: the kernel sends a signal when the parent goes (PR_SET_PDEATHSIG), and the parent is
// checked once right after asking, for a host that died before the request was in place. A host
// that died before this process could even read its parent left it to a reaper: init is known
// for one (in the machine's own pid namespace), a subreaper such as `systemd --user` is not.
// macOS has no such request; the same is a dispatch source of type DISPATCH_SOURCE_TYPE_PROC
// with DISPATCH_PROC_EXIT on the parent's pid (kqueue EVFILT_PROC with NOTE_EXIT), made after
// reading getppid() and followed by the same check of getppid().
//
// Main thread, first thing at start, before any other thread exists.
void endWithParentProcess();

}  // namespace nimbel
