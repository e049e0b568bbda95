#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace nimbel::testing {

// The server the tests run on: NIMBEL_SOUND_SERVER, "pulseaudio" (the default) or "pipewire".
std::string soundServerChoice();
// Whether that server's programs are installed at all (scripts/install-deps.sh installs them).
bool soundServerInstalled();
// Why a test that needs the server is skipped when soundServerInstalled() is false.
std::string soundServerMissing();

// A private sound server run by scripts/private-sound-server.sh in a fresh temporary folder:
// PulseAudio, or PipeWire with its pulse server when NIMBEL_SOUND_SERVER=pipewire. It has the
// sinks "speakers" (default; its monitor is the system audio) and "micfeed" (heard by the
// default source "mic"), and prints its name (`pactl info`) to stdout once up. The script is
// this process's child and is told to end when this process dies, so the daemon never outlives
// a crashed test; the destructor ends it by pid.
class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // "PULSE_SERVER=unix:..." for a child's environment.
  const std::string& environment() const { return environment_; }
  // The process clients talk to: pulseaudio, or pipewire-pulse.
  pid_t daemonPid() const { return daemon_; }
  // "Server Name" of `pactl info`, e.g. "PulseAudio (on PipeWire 0.3.65)".
  std::string serverName() const;
  // The server's private folder; files left there go with it.
  const std::string& folder() const { return folder_; }
  // Runs a pulse command-line tool (pactl, ...) against this server; its exit status.
  int run(const std::string& shellCommand) const;
  // Kills the daemon, as a crashing server would go.
  void killDaemon();
  // Stops the daemon (SIGSTOP), as a hung server would stand, and lets it go on (SIGCONT).
  void freeze();
  void thaw();
  // After killDaemon(): a new daemon on the same socket, ready when this returns.
  void restart();

 private:
  void launch();

  std::string folder_;
  std::string environment_;
  pid_t script_ = -1;
  pid_t daemon_ = -1;
};

// A shell pipeline started in its own process group against the server; killed (the whole
// group) when destroyed. Used to play known tones into a sink.
class BackgroundCommand {
 public:
  BackgroundCommand(const PrivateSoundServer& server, const std::string& shellCommand);
  ~BackgroundCommand();
  BackgroundCommand(const BackgroundCommand&) = delete;
  BackgroundCommand& operator=(const BackgroundCommand&) = delete;

 private:
  pid_t pid_ = -1;
};

// `seconds` of a sine at `frequency_hz` and `gain_db` played into `sink` at 48 kHz with a 20 ms
// latency.
std::string toneInto(const std::string& sink, double frequency_hz, int seconds,
                     double gain_db = -6.0);

// A test on a private sound server of its own, skipped where none is installed.
class OnPrivateSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!soundServerInstalled()) {
      GTEST_SKIP() << soundServerMissing();
    }
    server_ = std::make_unique<PrivateSoundServer>();
  }

  std::unique_ptr<PrivateSoundServer> server_;
};

}  // namespace nimbel::testing
