#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

  // What a program shown on this display needs in its environment: "DISPLAY=:N", and GTK's
  // accessibility bridge off. Unlike a desktop, the display has no session bus: a GTK program
  // would start one (dbus-launch) and an accessibility bus, and wait for them, up to 25 s, before
  // it shows a window. Those daemons run in a session of their own, which a busy machine may
  // leave waiting that long for the processor.
  std::vector<std::string> environment() const { return {"DISPLAY=" + name_, "NO_AT_BRIDGE=1"}; }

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
