// The source picker of nimbel-capture on a private sound server and a virtual X display: the
// picker window (nimbel-picker), or zenity where it is missing, driven as a user drives it, and
// what each choice records.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/base64.h"
#include "sound_server.h"
#include "speech.h"
#include "virtual_display.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundCommand;
using testing::ChildProcess;
using testing::decibels;
using testing::PrivateSoundServer;
using testing::tonePower;
using testing::VirtualDisplay;

// The window's title names who asks: the host's appName.
const char* const kWindowTitle = "Quillora: choose what to record";
const char* const kZenityTitle = "NimbelCapture: choose what to record";

// A tone played into `sink` by an application of that name (one process of its own).
std::string toneOf(const std::string& application, double frequency_hz,
                   const std::string& sink = "speakers") {
  return "(sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 120 sine " +
         std::to_string(frequency_hz) + " gain -12 | pacat --raw -d " + sink +
         " --rate=48000 --channels=1 --format=s16le --latency-msec=20 "
         "'--property=application.name=" +
         application + "' --property=media.name='" + std::to_string(int(frequency_hz)) +
         " Hz tone') 2>/dev/null";
}

// What the process said, read line by line: statuses, and the system audio as samples.
struct PickerHost {
  explicit PickerHost(std::unique_ptr<ChildProcess> child) : child(std::move(child)) {}

  // Reads until a status of `state` whose message starts with `prefix` arrives; false at the
  // deadline.
  bool waitForStatus(const std::string& state, const std::string& prefix,
                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readOne(deadline)) {
        continue;
      }
      if (last.value("type", "") == "status" && last.value("state", "") == state &&
          last.value("message", "").rfind(prefix, 0) == 0) {
        return true;
      }
    }
    ADD_FAILURE() << "no " << state << " \"" << prefix << "...\" among:\n" << log();
    return false;
  }
  // Reads until `count` more system samples have arrived; false at the deadline.
  bool waitForSystemSamples(std::size_t count, std::chrono::milliseconds timeout) {
    const std::size_t target = system.size() + count;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (system.size() < target && std::chrono::steady_clock::now() < deadline) {
      readOne(deadline);
    }
    return system.size() >= target;
  }
  bool readOne(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto line = child->readLine(std::max(left, 1ms));
    if (!line) {
      return false;
    }
    last = json::parse(*line, nullptr, false);
    if (last.value("type", "") == "status") {
      statuses.push_back(last);
    } else if (last.value("type", "") == "audio_frame" && last.value("source", "") == "system") {
      const auto bytes = decodeBase64Strict(last["data"].get<std::string>());
      for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
        system.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)) / 32768.0);
      }
    }
    return true;
  }
  // The statuses so far, for a failure's message.
  std::string log() const {
    std::string text;
    for (const auto& status : statuses)
      text += status.dump() + "\n";
    return text;
  }
  bool sawStatus(const std::string& state, const std::string& prefix) const {
    for (const auto& status : statuses) {
      if (status.value("state", "") == state && status.value("message", "").rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }

  std::unique_ptr<ChildProcess> child;
  json last;
  std::vector<json> statuses;
  std::vector<double> system;
};

class PickerOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::soundServerInstalled()) {
      GTEST_SKIP() << testing::soundServerMissing();
    }
    if (!testing::virtualDisplayToolsInstalled()) {
      GTEST_SKIP() << "Xvfb, zenity, xdotool or ImageMagick is missing "
                      "(scripts/install-deps.sh installs them)";
    }
    server_ = std::make_unique<PrivateSoundServer>();
    // A third output that is not the default, as a headset would be.
    ASSERT_EQ(server_->run(
                  "pactl load-module module-null-sink sink_name=headset rate=48000 "
                  "channels=2 norewinds=1 sink_properties=device.description=Headset >/dev/null"),
              0);
    display_ = std::make_unique<VirtualDisplay>();
    output_ = std::filesystem::current_path() / "picker-e2e";
    std::filesystem::create_directories(output_);
  }

  // Waits until the server plays `count` streams, so that the window's first list holds them.
  bool waitForStreams(int count) {
    return waitFor("test \"$(pactl list short sink-inputs | wc -l)\" -ge " + std::to_string(count));
  }
  // Waits until the capture meters `count` playback streams for the window's levels: it does
  // so right after it sent the window a list with those streams' rows.
  bool waitForMeteredStreams(int count) {
    return waitFor("test \"$(pactl list source-outputs | grep -c 'media.name = \"Level\"')\" -ge " +
                   std::to_string(count));
  }
  bool waitFor(const std::string& check) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->run(check) == 0)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // nimbel-capture (`path`, the build's own by default) in a full capture on the display.
  PickerHost startFullCapture(const std::string& path = NIMBEL_CAPTURE_PATH) {
    std::vector<std::string> environment = display_->environment();
    environment.push_back(server_->environment());
    environment.push_back("WAYLAND_DISPLAY=");
    PickerHost host(std::make_unique<ChildProcess>(path, environment));
    host.child->write("{\"type\":\"start\",\"consentConfirmed\":true,\"appName\":\"Quillora\"}\n");
    return host;
  }

  // Waits for the picker's opening line and its window.
  std::optional<VirtualDisplay::Window> waitForPicker(PickerHost& host,
                                                      const char* title = kWindowTitle,
                                                      const std::string& otherPid = {}) {
    if (!host.waitForStatus("awaiting-selection",
                            "Microphone is active. Opening the audio source picker\u2026", 20s))
      return std::nullopt;
    auto window = display_->waitForWindow(title, 20s, otherPid);
    EXPECT_TRUE(window) << "no picker on the display"
                        << (!window && display_->waitForWindow(kZenityTitle, 1s)
                                ? " (zenity's dialog is: the window program ended before it showed)"
                                : "")
                        << "\n"
                        << host.log();
    return window;
  }

  bool waitForChosenAudio(PickerHost& host) {
    return host.waitForStatus("capturing", "Microphone and selected system audio are active.",
                              20s) &&
           host.waitForSystemSamples(16000, 20s);
  }

  // The window's rows: All system audio, the outputs (speakers, micfeed, headset), then one per
  // process in the order they started playing. The highlight starts on the current choice, All
  // system audio at first: `Down` keys move it, Return chooses.
  static constexpr int kFirstApplicationRow = 5;
  static std::string downs(int count) {
    std::string keys;
    for (int i = 0; i < count; ++i)
      keys += "Down ";
    return keys;
  }

  std::unique_ptr<PrivateSoundServer> server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::filesystem::path output_;
};

// Enter on opening takes the highlighted row, All system audio: every output's playback (an
// application on the headset too, which started while the window was open and joined its list in
// place), but not the microphone's feed. An application named "All system audio" is an
// application among the others: chosen, it is recorded alone.
TEST_F(PickerOnDesktop, EnterTakesAllSystemAudioAndAFakeOfItIsAnApplication) {
  BackgroundCommand fake(*server_, toneOf("All system audio", 300));
  ASSERT_TRUE(waitForStreams(1));                                      // the first application row
  BackgroundCommand heard(*server_, toneOf("Voice", 900, "micfeed"));  // what the microphone hears
  ASSERT_TRUE(waitForStreams(2));
  PickerHost host = startFullCapture();
  const auto window = waitForPicker(host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForMeteredStreams(2));

  BackgroundCommand headset(*server_, toneOf("Headset player", 1500, "headset"));
  ASSERT_TRUE(waitForMeteredStreams(3)) << "the new application never reached the list";
  const auto same = display_->waitForWindow(kWindowTitle, 20s);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->id, window->id) << "the list was not updated in place";
  EXPECT_EQ(same->pid, window->pid);
  EXPECT_TRUE(display_->screenshot((output_ / "picker-window.png").string()));
  ASSERT_TRUE(display_->press(window->id, "Return"));
  ASSERT_TRUE(waitForChosenAudio(host)) << host.log();
  const double fake300 = tonePower(host.system, 300, 8000);
  const double headset1500 = tonePower(host.system, 1500, 8000);
  EXPECT_GT(fake300, 1e-4) << "the default output is missing\n" << host.log();
  EXPECT_GT(headset1500, 1e-4) << "the headset is missing";
  EXPECT_GT(decibels(std::min(fake300, headset1500) / tonePower(host.system, 900, 8000)), 30.0)
      << "the microphone's feed is recorded as system audio";

  // "select": the faked row, the first application, is an application like any other.
  host.child->write("{\"type\":\"select\"}\n");
  const auto again = waitForPicker(host, kWindowTitle, window->pid);
  ASSERT_TRUE(again);
  ASSERT_TRUE(display_->press(again->id, downs(kFirstApplicationRow - 1) + "Return"));
  ASSERT_TRUE(waitForChosenAudio(host)) << host.log();
  EXPECT_GT(decibels(tonePower(host.system, 300, 8000) / tonePower(host.system, 1500, 8000)), 30.0)
      << "the faked row recorded more than its application: 300 Hz "
      << tonePower(host.system, 300, 8000) << ", 900 Hz " << tonePower(host.system, 900, 8000)
      << ", 1500 Hz " << tonePower(host.system, 1500, 8000) << "\n"
      << host.log();
  EXPECT_EQ(host.child->drainStderr(), "");
}

// Two processes under one application name are two rows, and only the chosen one is recorded;
// "select" opens on the current choice; the chosen application is followed to another output
// and past its end.
TEST_F(PickerOnDesktop, ChosenApplicationAloneFollowedAcrossOutputsAndPastItsEnd) {
  BackgroundCommand toneA1(*server_, toneOf("ToneA", 500));
  ASSERT_TRUE(waitForStreams(1));
  BackgroundCommand toneA2(*server_, toneOf("ToneA", 700));  // the same name, another process
  ASSERT_TRUE(waitForStreams(2));
  auto toneB = std::make_unique<BackgroundCommand>(*server_, toneOf("ToneB", 1500));
  ASSERT_TRUE(waitForStreams(3));
  PickerHost host = startFullCapture();
  const auto window = waitForPicker(host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForMeteredStreams(3));
  ASSERT_TRUE(display_->press(window->id, downs(kFirstApplicationRow - 1) + "Return"));
  ASSERT_TRUE(waitForChosenAudio(host)) << host.log();
  const double a500 = tonePower(host.system, 500, 8000);
  EXPECT_GT(decibels(a500 / tonePower(host.system, 1500, 8000)), 30.0)
      << "the other application is heard\n"
      << host.log();
  EXPECT_GT(decibels(a500 / tonePower(host.system, 700, 8000)), 30.0)
      << "another process under the same name is heard";

  // "select": the highlight starts on ToneA's row, two rows above ToneB's.
  host.child->write("{\"type\":\"select\"}\n");
  const auto again = waitForPicker(host, kWindowTitle, window->pid);
  ASSERT_TRUE(again);
  ASSERT_TRUE(waitForMeteredStreams(3));
  ASSERT_TRUE(display_->press(again->id, downs(2) + "Return"));
  ASSERT_TRUE(waitForChosenAudio(host)) << host.log();
  EXPECT_GT(decibels(tonePower(host.system, 1500, 8000) / tonePower(host.system, 500, 8000)), 30.0)
      << host.log();
  EXPECT_GT(decibels(tonePower(host.system, 1500, 8000) / tonePower(host.system, 700, 8000)), 30.0);

  // The application moves to the other output: its audio goes on.
  ASSERT_EQ(server_->run("pactl list sink-inputs | awk '/^Sink Input #/{id=substr($3,2)} "
                         "/application.name = \"ToneB\"/{print id}' | "
                         "xargs -r -I{} pactl move-sink-input {} headset"),
            0);
  ASSERT_TRUE(host.waitForSystemSamples(24000, 20s)) << "system audio stopped after the move";
  // The recording follows it once the server has moved it, which a loaded machine may delay.
  const auto toneBAlone = [&] {
    return decibels(tonePower(host.system, 1500, 8000) / tonePower(host.system, 500, 8000)) > 30.0;
  };
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       !toneBAlone() && std::chrono::steady_clock::now() < until;) {
    host.readOne(until);
  }
  EXPECT_TRUE(toneBAlone()) << "the application is not recorded on its new output";
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();

  // The application ends: its system audio goes on as silence, in case it plays again.
  toneB.reset();
  ASSERT_TRUE(host.waitForSystemSamples(48000, 20s)) << "system audio stopped with the application";
  EXPECT_LT(tonePower(host.system, 1500, 8000), 1e-6);
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();
  EXPECT_EQ(host.child->drainStderr(), "");
}

// The chosen application pauses (its player stops feeding its stream), then ends its stream and
// opens a new one seconds later from a new process of the same program: the system audio is
// silence meanwhile and the new stream joins the same capture, so ten seconds of wall time are ten
// seconds of system frames.
TEST_F(PickerOnDesktop, ChosenApplicationsPausesAndLaterStreamsKeepItsTime) {
  const std::string pidFile = server_->folder() + "/player.pid";
  // The player (pacat) writes its own pid, so that it alone can be paused.
  const auto player = [&](double frequency_hz) {
    return "(sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 120 sine " +
           std::to_string(frequency_hz) + " gain -12 | sh -c 'echo $$ > " + pidFile +
           "; exec pacat --raw -d speakers --rate=48000 --channels=1 --format=s16le "
           "--latency-msec=20 --property=application.name=ToneA') 2>/dev/null";
  };
  auto first = std::make_unique<BackgroundCommand>(*server_, player(500));
  ASSERT_TRUE(waitForStreams(1));
  PickerHost host = startFullCapture();
  const auto window = waitForPicker(host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForMeteredStreams(1));
  ASSERT_TRUE(display_->press(window->id, downs(kFirstApplicationRow - 1) + "Return"));
  ASSERT_TRUE(waitForChosenAudio(host)) << host.log();

  const auto readUntil = [&](std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      host.readOne(until);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const std::size_t before = host.system.size();
  readUntil(start + 1500ms);
  ASSERT_EQ(server_->run("kill -STOP \"$(cat " + pidFile + ")\""), 0);  // paused
  readUntil(start + 3000ms);
  ASSERT_EQ(server_->run("kill -CONT \"$(cat " + pidFile + ")\""), 0);
  readUntil(start + 4000ms);
  first.reset();  // its stream ends; the next one opens after more than 2 s
  readUntil(start + 6500ms);
  auto second = std::make_unique<BackgroundCommand>(*server_, player(700));
  readUntil(start + 10000ms);
  const double seconds = static_cast<double>(host.system.size() - before) / 16000.0;
  EXPECT_NEAR(seconds, 10.0, 0.2) << host.log();
  // The new stream joins once its program has started and the server announced it: on a loaded
  // machine that may take longer than the stretch measured above.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       tonePower(host.system, 700, 8000) <= 1e-4 && std::chrono::steady_clock::now() < until;) {
    host.readOne(until);
  }
  EXPECT_GT(tonePower(host.system, 700, 8000), 1e-4) << "the new stream did not join\n"
                                                     << host.log();
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();
}

// A capture killed while its window is open, or at once after it started one, leaves no window.
TEST_F(PickerOnDesktop, AKilledCaptureLeavesNoWindow) {
  for (const bool windowUp : {true, false}) {
    PickerHost host = startFullCapture();
    const pid_t capture = host.child->pid();
    if (windowUp) {
      ASSERT_TRUE(waitForPicker(host));
    } else {
      ASSERT_TRUE(host.waitForStatus("awaiting-selection",
                                     "Microphone is active. Opening the audio source picker\u2026",
                                     20s));
    }
    // The window's process, a child of the capture, as soon as it exists.
    std::string picker;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (picker.empty() && std::chrono::steady_clock::now() < deadline) {
      FILE* found =
          popen(("pgrep -P " + std::to_string(capture) + " -x nimbel-picker").c_str(), "r");
      char line[64] = {};
      if (found != nullptr && fgets(line, sizeof line, found) != nullptr)
        picker = std::string(line, strcspn(line, "\n"));
      if (found != nullptr)
        pclose(found);
      if (picker.empty())
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(picker.empty()) << "the capture started no window";
    ASSERT_EQ(kill(capture, SIGKILL), 0);
    bool gone = false;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !gone && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      gone = ::kill(static_cast<pid_t>(std::stol(picker)), 0) != 0 ||
             std::system(("grep -q '^State:.*Z' /proc/" + picker + "/status").c_str()) == 0;
    }
    EXPECT_TRUE(gone) << "the window outlived the capture (window up: " << windowUp << ")";
    EXPECT_TRUE(display_->waitUntilGone(kWindowTitle, 20s));
  }
}

// Without the window program, zenity stands in: shown again when what plays changes, and closing
// it is the picker's cancellation.
TEST_F(PickerOnDesktop, ZenityStandsInForAMissingWindowProgram) {
  // nimbel-capture alone in a folder, where no nimbel-picker lies next to it nor in PATH.
  const std::string alone = server_->folder() + "/nimbel-capture";
  std::filesystem::copy_file(NIMBEL_CAPTURE_PATH, alone);
  BackgroundCommand toneA(*server_, toneOf("ToneA", 500));
  ASSERT_TRUE(waitForStreams(1));
  PickerHost host = startFullCapture(alone);
  const auto first = waitForPicker(host, kZenityTitle);
  ASSERT_TRUE(first);

  BackgroundCommand toneB(*server_, toneOf("ToneB", 1500));
  const auto refreshed = display_->waitForWindow(kZenityTitle, 20s, first->pid);
  ASSERT_TRUE(refreshed) << "the dialog was not shown again with the new application";

  ASSERT_TRUE(display_->press(refreshed->id, "Escape"));
  EXPECT_TRUE(host.waitForStatus(
      "stopped", "Content selection was cancelled in the audio source picker.", 20s));
  EXPECT_TRUE(display_->waitUntilGone(kZenityTitle, 10s));
  EXPECT_EQ(host.child->drainStderr(), "");
}

}  // namespace
}  // namespace nimbel
