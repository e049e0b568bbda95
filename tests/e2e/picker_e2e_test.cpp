// The source picker of nimbel-capture on a private PulseAudio and a virtual X display: the
// dialog driven as a user drives it, and what each choice records.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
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
#include "virtual_display.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundCommand;
using testing::ChildProcess;
using testing::PrivateSoundServer;
using testing::VirtualDisplay;

const char* const kDialogTitle = "choose what to record";

// A tone played into the default output by an application of that name.
std::string toneOf(const std::string& application, double frequency_hz) {
  return "(sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 120 sine " +
         std::to_string(frequency_hz) +
         " gain -12 | pacat --raw -d speakers --rate=48000 --channels=1 --format=s16le "
         "--latency-msec=20 --property=application.name=" +
         application + " --property=media.name='" + std::to_string(int(frequency_hz)) +
         " Hz tone') 2>/dev/null";
}

// What the process said, read line by line: statuses, and the system audio as samples.
struct Host {
  explicit Host(std::unique_ptr<ChildProcess> child) : child(std::move(child)) {}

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

// Power of `frequency_hz` in the last `count` system samples (Goertzel).
double power(const std::vector<double>& samples, double frequency_hz, std::size_t count) {
  const std::size_t from = samples.size() > count ? samples.size() - count : 0;
  const double w = 2.0 * std::numbers::pi * frequency_hz / 16000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double s0 = samples[i] + 2.0 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2) / double(samples.size() - from);
}

double decibels(double ratio) {
  return 10.0 * std::log10(std::max(ratio, 1e-30));
}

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
    display_ = std::make_unique<VirtualDisplay>();
    output_ = std::filesystem::current_path() / "picker-e2e";
    std::filesystem::create_directories(output_);
  }

  // Waits until the server plays `count` streams, so that the dialog's first list is complete
  // and not relaunched under the test's keys.
  bool waitForStreams(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->run("test \"$(pactl list short sink-inputs | wc -l)\" -ge " +
                       std::to_string(count)) == 0)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  Host startFullCapture() {
    Host host(std::make_unique<ChildProcess>(
        NIMBEL_CAPTURE_PATH,
        std::vector<std::string>{server_->environment(), display_->environment(),
                                 "WAYLAND_DISPLAY="}));
    host.child->write("{\"type\":\"start\",\"consentConfirmed\":true}\n");
    return host;
  }

  // Rows: all system audio, the other output ("micfeed"), then the applications by name.
  static constexpr int kRowToneA = 3;
  static constexpr int kRowToneB = 4;

  // The keys that choose `row` (from 1): the list's cursor starts on the first row.
  static std::string chooseRow(int row) {
    std::string keys = "Home ";
    for (int i = 1; i < row; ++i)
      keys += "Down ";
    return keys + "Return";
  }

  std::unique_ptr<PrivateSoundServer> server_;
  std::unique_ptr<VirtualDisplay> display_;
  std::filesystem::path output_;
};

// One application of two streams, chosen; then, through "select", the other, followed to
// another output and past its end.
TEST_F(PickerOnDesktop, ChosenApplicationAloneFollowedAcrossOutputsAndPastItsEnd) {
  BackgroundCommand toneA1(*server_, toneOf("ToneA", 500));
  BackgroundCommand toneA2(*server_, toneOf("ToneA", 700));
  auto toneB = std::make_unique<BackgroundCommand>(*server_, toneOf("ToneB", 1500));
  ASSERT_TRUE(waitForStreams(3));
  Host host = startFullCapture();

  ASSERT_TRUE(host.waitForStatus(
      "awaiting-selection", "Microphone is active. Opening the audio source picker\u2026", 20s));
  const auto dialog = display_->waitForWindow(kDialogTitle, 20s);
  ASSERT_TRUE(dialog) << "no dialog on the display";
  std::this_thread::sleep_for(300ms);  // let the list draw before the picture is taken
  EXPECT_TRUE(display_->screenshot((output_ / "picker.png").string()));
  ASSERT_TRUE(display_->press(dialog->id, chooseRow(kRowToneA)));

  ASSERT_TRUE(
      host.waitForStatus("capturing", "Microphone and selected system audio are active.", 20s));
  ASSERT_TRUE(host.waitForSystemSamples(16000, 20s));
  const double a500 = power(host.system, 500, 8000);
  const double a700 = power(host.system, 700, 8000);
  const double a1500 = power(host.system, 1500, 8000);
  EXPECT_GT(decibels(a500 / a1500), 30.0) << "the other application is heard\n" << host.log();
  EXPECT_GT(decibels(a700 / a1500), 30.0) << "one of the application's two streams is missing";

  // "select": the picker again, and the other application replaces the first.
  host.child->write("{\"type\":\"select\"}\n");
  ASSERT_TRUE(host.waitForStatus(
      "awaiting-selection", "Microphone is active. Opening the audio source picker\u2026", 20s));
  const auto again = display_->waitForWindow(kDialogTitle, 20s);
  ASSERT_TRUE(again);
  ASSERT_TRUE(display_->press(again->id, chooseRow(kRowToneB)));
  ASSERT_TRUE(
      host.waitForStatus("capturing", "Microphone and selected system audio are active.", 20s));
  ASSERT_TRUE(host.waitForSystemSamples(16000, 20s));
  EXPECT_GT(decibels(power(host.system, 1500, 8000) / power(host.system, 500, 8000)), 30.0)
      << host.log();
  EXPECT_GT(decibels(power(host.system, 1500, 8000) / power(host.system, 700, 8000)), 30.0);

  // The application moves to the other output: its audio goes on.
  ASSERT_EQ(server_->run("pactl list sink-inputs | awk '/^Sink Input #/{id=substr($3,2)} "
                         "/application.name = \"ToneB\"/{print id}' | "
                         "xargs -r -I{} pactl move-sink-input {} micfeed"),
            0);
  ASSERT_TRUE(host.waitForSystemSamples(24000, 20s)) << "system audio stopped after the move";
  EXPECT_GT(decibels(power(host.system, 1500, 8000) / power(host.system, 500, 8000)), 30.0);
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();

  // The application ends: its system audio goes on as silence, in case it plays again.
  toneB.reset();
  ASSERT_TRUE(host.waitForSystemSamples(48000, 20s)) << "system audio stopped with the application";
  EXPECT_LT(power(host.system, 1500, 8000), 1e-6);
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();
  EXPECT_EQ(host.child->drainStderr(), "");
}

// The chosen application pauses (its player stops feeding its stream), then ends its stream and
// opens a new one seconds later: the system audio is silence meanwhile and the new stream joins
// the same capture, so ten seconds of wall time are ten seconds of system frames.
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
  Host host = startFullCapture();
  ASSERT_TRUE(host.waitForStatus(
      "awaiting-selection", "Microphone is active. Opening the audio source picker\u2026", 20s));
  const auto dialog = display_->waitForWindow(kDialogTitle, 20s);
  ASSERT_TRUE(dialog) << "no dialog on the display";
  ASSERT_TRUE(display_->press(dialog->id, chooseRow(kRowToneA)));
  ASSERT_TRUE(
      host.waitForStatus("capturing", "Microphone and selected system audio are active.", 20s));
  ASSERT_TRUE(host.waitForSystemSamples(16000, 20s));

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
  EXPECT_GT(power(host.system, 700, 8000), 1e-4) << "the new stream did not join\n" << host.log();
  EXPECT_FALSE(host.sawStatus("capturing", "Microphone is still active, but system audio stopped"))
      << host.log();
}

// The list follows what plays while it is open, and closing the dialog ends the capture.
TEST_F(PickerOnDesktop, ListRefreshesWhileOpenAndClosingItCancels) {
  BackgroundCommand toneA(*server_, toneOf("ToneA", 500));
  ASSERT_TRUE(waitForStreams(1));
  Host host = startFullCapture();
  const auto first = display_->waitForWindow(kDialogTitle, 20s);
  ASSERT_TRUE(first);

  BackgroundCommand toneB(*server_, toneOf("ToneB", 1500));
  const auto refreshed = display_->waitForWindow(kDialogTitle, 20s, first->pid);
  ASSERT_TRUE(refreshed) << "the dialog was not shown again with the new application";

  ASSERT_TRUE(display_->press(refreshed->id, "Escape"));
  EXPECT_TRUE(host.waitForStatus(
      "stopped", "Content selection was cancelled in the audio source picker.", 20s));
  EXPECT_TRUE(display_->waitUntilGone(kDialogTitle, 10s));
  EXPECT_EQ(host.child->drainStderr(), "");
}

}  // namespace
}  // namespace nimbel
