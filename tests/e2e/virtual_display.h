#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace nimbel::testing {

// Whether Xvfb, zenity, xdotool and ImageMagick's import are installed
// (scripts/install-deps.sh installs them).
bool virtualDisplayToolsInstalled();

// A private X display (Xvfb) for a dialog to appear on, and the user's hands on it (xdotool).
// Ends the server by its pid when destroyed; the server is told to end when this process dies.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // "DISPLAY=:N" for a child's environment.
  std::string environment() const { return "DISPLAY=" + name_; }

  // A window, and the process that shows it (X reuses window ids between clients).
  struct Window {
    std::string id;
    std::string pid;
  };
  // The first window whose title matches `title` (a regular expression) that shows up before
  // `timeout`, shown by a process other than `otherPid`.
  std::optional<Window> waitForWindow(const std::string& title, std::chrono::milliseconds timeout,
                                      const std::string& otherPid = {}) const;
  // Whether no window with that title is left before `timeout`.
  bool waitUntilGone(const std::string& title, std::chrono::milliseconds timeout) const;
  // Gives `window` the keyboard and types `keys` (xdotool key names, separated by spaces).
  bool press(const std::string& window, const std::string& keys) const;
  // Saves the whole screen as a PNG at `path`.
  bool screenshot(const std::string& path) const;

 private:
  int run(const std::string& command, std::string* output = nullptr) const;

  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace nimbel::testing
