#pragma once

#include <sys/types.h>

#include <string>

namespace nimbel::record {

// The capture process as the recorder's child: standard input and output on pipes, standard
// error shared with the recorder. It runs in its own process group so that the terminal's
// Ctrl-C reaches only the recorder, which then stops the capture properly; and it is killed
// if the recorder dies, since the capture never ends by itself.
class CaptureChild {
 public:
  // Starts `path`; throws std::runtime_error with a one-line reason when it cannot.
  explicit CaptureChild(const std::string& path);
  ~CaptureChild();  // ends the child if it still runs
  CaptureChild(const CaptureChild&) = delete;
  CaptureChild& operator=(const CaptureChild&) = delete;

  // Writes one control line (an LF is added). False when the child no longer reads.
  bool sendLine(const std::string& line);
  void closeInput();
  int outputFd() const { return stdout_fd_; }

  // Ends the child: end of input, then SIGTERM, then SIGKILL if it lingers. Returns how it
  // ended, as waitpid reports it.
  int end();
  // Whether the child has exited on its own (reaps it if so).
  bool hasExited();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace nimbel::record
