// nimbel-capture on a private PulseAudio that freezes (SIGSTOP) or dies at the moments of a
// capture that matter: the host's "stop" is answered at once whatever the server does, a capture
// the fault ends says so in exactly one error line, and once the server is back the next start
// works.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "sound_server.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::PrivateSoundServer;

// How long a "stop" may take to be answered while the server is frozen or gone. The process
// only has to read the line and write "stopped"; a process that waited on the server would
// take up to its 2 s question timeout.
constexpr auto kStopAnswer = 500ms;
// Generous: a frozen server is noticed after at most two question timeouts (4 s) plus a ping.
constexpr auto kFaultReported = 15s;
// Longer than every question timeout: what has not come by then does not come.
constexpr auto kSettle = 2500ms;
// A dead server refuses at once: whatever a capture still has to say comes within this.
constexpr auto kSettleAfterKill = 1000ms;

// The platform names its own picker after this, or says that it shows none.
const char* const kOpeningPicker = "Microphone is active. ";
const char* const kBothActive = "Microphone and selected system audio are active.";

json startCommand(const std::string& mode) {
  json start = {{"type", "start"}, {"consentConfirmed", true}};
  if (!mode.empty()) {
    start["mode"] = mode;
  }
  return start;
}

// The capture process as a host drives it, keeping every status line it wrote.
class FaultHost {
 public:
  // Without a display, as on a server: the picker chooses all system audio by itself.
  explicit FaultHost(const PrivateSoundServer& server)
      : child_(NIMBEL_CAPTURE_PATH,
               std::vector<std::string>{server.environment(), "DISPLAY=", "WAYLAND_DISPLAY="}) {}

  void send(const json& command) { child_.write(command.dump() + "\n"); }

  // Reads until a status of `state` whose message starts with `prefix` arrives; when it came.
  std::optional<SteadyClock::time_point> waitFor(const std::string& state,
                                                 const std::string& prefix,
                                                 std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    const std::size_t from = statuses_.size();
    while (SteadyClock::now() < end) {
      readOne(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
      for (std::size_t i = from; i < statuses_.size(); ++i) {
        if (statuses_[i].state == state && statuses_[i].message.rfind(prefix, 0) == 0) {
          return statuses_[i].at;
        }
      }
    }
    return std::nullopt;
  }

  // Reads until the first audio frame of `source`, or `limit`.
  bool waitForFrame(const std::string& source, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (!sources_.contains(source) && SteadyClock::now() < end) {
      readOne(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
    }
    return sources_.contains(source);
  }

  void readFor(std::chrono::milliseconds duration) {
    const auto end = SteadyClock::now() + duration;
    while (SteadyClock::now() < end) {
      readOne(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()));
    }
  }

  // Everything from here on counts as the next capture's.
  void mark() {
    mark_ = statuses_.size();
    framesAtMark_ = frames_;
  }
  int framesSinceMark() const { return frames_ - framesAtMark_; }
  int countSinceMark(const std::string& state) const {
    int count = 0;
    for (std::size_t i = mark_; i < statuses_.size(); ++i) {
      count += statuses_[i].state == state ? 1 : 0;
    }
    return count;
  }
  std::string sinceMark() const {
    json lines = json::array();
    for (std::size_t i = mark_; i < statuses_.size(); ++i) {
      lines.push_back({statuses_[i].state, statuses_[i].message});
    }
    return lines.dump();
  }
  std::optional<std::string> errorSinceMark() const {
    for (std::size_t i = mark_; i < statuses_.size(); ++i) {
      if (statuses_[i].state == "error") {
        return statuses_[i].message;
      }
    }
    return std::nullopt;
  }

  // Starts a mic-only capture and stops it: the server serves again.
  void expectStartWorks() {
    mark();
    send(startCommand("mic-only"));
    EXPECT_TRUE(waitFor("capturing", "Microphone-only capture is active.", 10000ms)) << sinceMark();
    EXPECT_TRUE(waitForFrame("microphone", 5000ms)) << sinceMark();
    send({{"type", "stop"}});
    EXPECT_TRUE(waitFor("stopped", "", 5000ms)) << sinceMark();
    EXPECT_EQ(countSinceMark("error"), 0) << sinceMark();
  }

  ChildProcess& child() { return child_; }

 private:
  struct Status {
    std::string state;
    std::string message;
    SteadyClock::time_point at;
  };

  void readOne(std::chrono::milliseconds limit) {
    const auto line = child_.readLine(std::max(limit, 1ms));
    if (!line) {
      return;
    }
    const json message = json::parse(*line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << *line;
    if (message["type"] == "status") {
      statuses_.push_back({message["state"].get<std::string>(),
                           message.value("message", std::string()), SteadyClock::now()});
    } else if (message["type"] == "audio_frame") {
      sources_.insert(message["source"].get<std::string>());
      ++frames_;
    }
  }

  ChildProcess child_;
  std::vector<Status> statuses_;
  std::set<std::string> sources_;
  std::size_t mark_ = 0;
  int frames_ = 0;
  int framesAtMark_ = 0;
};

// Sends "stop" and returns how long the answer took, or nothing when none came.
std::optional<std::chrono::milliseconds> timeStop(FaultHost& host) {
  const auto sent = SteadyClock::now();
  host.send({{"type", "stop"}});
  const auto answered = host.waitFor("stopped", "", 5000ms);
  if (!answered) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*answered - sent);
}

class ServerFaults : public testing::OnPrivateSoundServer {};

// Where in a full capture the server freezes.
enum class Moment { kBeforeStart, kPickerLookup, kMidCapture };

struct FreezeCase {
  const char* name;
  Moment moment;
  const char* errorPrefix;  // of the one error line when nobody stops the capture
};

void PrintTo(const FreezeCase& freezeCase, std::ostream* out) {
  *out << freezeCase.name;
}

class FrozenServer : public ServerFaults, public ::testing::WithParamInterface<FreezeCase> {
 protected:
  // Starts a full capture and freezes the server at the moment under test, once the process has
  // had the time to ask it something.
  void startAndFreeze(FaultHost& host) {
    host.mark();
    switch (GetParam().moment) {
      case Moment::kBeforeStart:
        server_->freeze();
        host.send(startCommand(""));
        ASSERT_TRUE(host.waitFor("awaiting-selection", "", 5000ms)) << host.sinceMark();
        break;
      case Moment::kPickerLookup:
        host.send(startCommand(""));
        // The lookup is asked 0.25 s after this line: of a frozen server.
        ASSERT_TRUE(host.waitFor("awaiting-selection", kOpeningPicker, 10000ms))
            << host.sinceMark();
        server_->freeze();
        break;
      case Moment::kMidCapture:
        host.send(startCommand(""));
        ASSERT_TRUE(host.waitFor("capturing", kBothActive, 10000ms)) << host.sinceMark();
        ASSERT_TRUE(host.waitForFrame("microphone", 5000ms)) << host.sinceMark();
        server_->freeze();
        break;
    }
    std::this_thread::sleep_for(400ms);  // the process asks, and waits for no answer
  }
};

TEST_P(FrozenServer, StopIsAnsweredAtOnceAndAFaultIsReportedOnce) {
  FaultHost host(*server_);

  // A stop while the server is frozen is answered at once, and nothing follows it.
  ASSERT_NO_FATAL_FAILURE(startAndFreeze(host));
  const auto answer = timeStop(host);
  ASSERT_TRUE(answer.has_value()) << host.sinceMark();
  std::cout << GetParam().name << ": stop answered in " << answer->count() << " ms\n";
  EXPECT_LE(*answer, kStopAnswer);
  host.readFor(kSettle);
  EXPECT_EQ(host.countSinceMark("error"), 0) << host.sinceMark();
  EXPECT_EQ(host.countSinceMark("stopped"), 1) << host.sinceMark();
  server_->thaw();
  host.expectStartWorks();

  // Left alone, the capture ends with one error line naming the silence.
  ASSERT_NO_FATAL_FAILURE(startAndFreeze(host));
  ASSERT_TRUE(host.waitFor("error", "", kFaultReported)) << host.sinceMark();
  host.readFor(kSettle);
  EXPECT_EQ(host.countSinceMark("error"), 1) << host.sinceMark();
  EXPECT_EQ(host.countSinceMark("stopped"), 0) << host.sinceMark();
  const std::string error = host.errorSinceMark().value_or("");
  EXPECT_EQ(error.rfind(GetParam().errorPrefix, 0), 0u) << host.sinceMark();
  EXPECT_NE(error.find("did not answer"), std::string::npos) << host.sinceMark();
  server_->thaw();
  host.expectStartWorks();
  EXPECT_EQ(host.child().drainStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, FrozenServer,
    ::testing::Values(FreezeCase{"BeforeStart", Moment::kBeforeStart,
                                 "Could not start microphone capture: "},
                      FreezeCase{"PickerLookup", Moment::kPickerLookup,
                                 "Microphone input changed and could not restart: "},
                      FreezeCase{"MidCapture", Moment::kMidCapture,
                                 "Microphone input changed and could not restart: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A paused microphone-only capture: a device change is handled at once and the resume records
// from the new device; a server that dies is reported when it dies, with its reason, not at the
// next resume, and the next start works once it is back.
TEST_F(ServerFaults, WhilePausedADeviceChangeResumesAndADeadServerIsReportedAtOnce) {
  FaultHost host(*server_);
  const auto startAndPause = [&host] {
    host.send(startCommand("mic-only"));
    ASSERT_TRUE(host.waitFor("capturing", "Microphone-only capture is active.", 10000ms))
        << host.sinceMark();
    ASSERT_TRUE(host.waitForFrame("microphone", 5000ms)) << host.sinceMark();
    host.readFor(300ms);  // a few frames, so the microphone has surely delivered
    host.send({{"type", "pause"}});
    ASSERT_TRUE(host.waitFor("paused", "", 5000ms)) << host.sinceMark();
    host.readFor(200ms);  // frames already in flight
    host.mark();
  };

  {
    SCOPED_TRACE("another default microphone while paused");
    ASSERT_NO_FATAL_FAILURE(startAndPause());
    ASSERT_EQ(server_->run("pactl set-default-source micfeed.monitor"), 0);
    host.readFor(kSettle);
    EXPECT_EQ(host.sinceMark(), "[]") << "nothing while paused";
    EXPECT_EQ(host.framesSinceMark(), 0);
    host.send({{"type", "resume"}});
    EXPECT_TRUE(host.waitFor("capturing", "Microphone-only capture is active.", 5000ms))
        << host.sinceMark();
    host.readFor(1000ms);
    EXPECT_GT(host.framesSinceMark(), 3) << host.sinceMark();
    EXPECT_EQ(host.countSinceMark("error"), 0) << host.sinceMark();
    host.send({{"type", "stop"}});
    EXPECT_TRUE(host.waitFor("stopped", "", 5000ms)) << host.sinceMark();
    ASSERT_EQ(server_->run("pactl set-default-source mic"), 0);
  }
  {
    SCOPED_TRACE("the server dies while paused");
    host.mark();
    ASSERT_NO_FATAL_FAILURE(startAndPause());
    server_->killDaemon();
    const std::string prefix = "Microphone input changed and could not restart: ";
    EXPECT_TRUE(host.waitFor("error", prefix, kFaultReported)) << host.sinceMark();
    EXPECT_GT(host.errorSinceMark().value_or("").size(), prefix.size()) << "the server's reason";
    host.send({{"type", "resume"}});
    host.readFor(kSettleAfterKill);
    EXPECT_EQ(host.countSinceMark("error"), 1) << host.sinceMark();
    EXPECT_EQ(host.countSinceMark("capturing"), 0) << host.sinceMark();
    EXPECT_EQ(host.countSinceMark("stopped"), 0) << host.sinceMark();
    server_->restart();
    host.expectStartWorks();
  }
  EXPECT_EQ(host.child().drainStderr(), "");
}

// The server is killed at a random moment of a full capture's start-up, and the host stops the
// capture at a random moment after, or not at all. NIMBEL_FAULT_ROUNDS raises the rounds and
// NIMBEL_FAULT_SEED replays a run.
TEST_F(ServerFaults, KilledDuringStartUpEndsTheCaptureOnceAndTheNextStartWorks) {
  const char* rounds_text = std::getenv("NIMBEL_FAULT_ROUNDS");
  const char* seed_text = std::getenv("NIMBEL_FAULT_SEED");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 2;
  const unsigned seed =
      seed_text != nullptr ? static_cast<unsigned>(std::atol(seed_text)) : std::random_device{}();
  std::cout << "seed " << seed << ", " << rounds << " rounds\n";
  std::mt19937 random(seed);
  // Start-up: the microphone within tens of milliseconds, the picker's lookup at 250 ms, the
  // system stream just after.
  std::uniform_int_distribution<int> killAfter_ms(0, 400);
  // Either no stop, or one at once, racing the process noticing the loss.
  std::bernoulli_distribution stopsAtOnce(0.5);

  FaultHost host(*server_);
  {
    // First the moment reported as a hole: the server dies while the picker's lookup waits for
    // its answer (frozen first, so that the lookup is surely under way).
    SCOPED_TRACE("killed during the picker's lookup");
    host.mark();
    host.send(startCommand(""));
    ASSERT_TRUE(host.waitFor("awaiting-selection", kOpeningPicker, 10000ms)) << host.sinceMark();
    server_->freeze();
    std::this_thread::sleep_for(400ms);
    server_->killDaemon();
    EXPECT_TRUE(host.waitFor("error", "", kFaultReported)) << host.sinceMark();
    host.readFor(kSettleAfterKill);
    EXPECT_EQ(host.countSinceMark("error"), 1) << host.sinceMark();
    EXPECT_EQ(host.countSinceMark("stopped"), 0) << host.sinceMark();
    server_->restart();
    host.expectStartWorks();
  }
  for (int round = 0; round < rounds; ++round) {
    // Every third round in the first 20 ms, while the process first reaches the server.
    const int kill_ms = killAfter_ms(random) / (round % 3 == 0 ? 20 : 1);
    const bool stops = stopsAtOnce(random);
    SCOPED_TRACE("round " + std::to_string(round) + ": kill after " + std::to_string(kill_ms) +
                 " ms, " + (stops ? "stop at once" : "no stop"));
    host.mark();
    host.send(startCommand(""));
    host.readFor(std::chrono::milliseconds(kill_ms));
    server_->killDaemon();
    if (stops) {
      const bool endedAlready = host.countSinceMark("error") > 0;
      const auto answer = timeStop(host);
      if (!endedAlready && answer) {
        std::cout << "round " << round << ": killed after " << kill_ms << " ms, stop answered in "
                  << answer->count() << " ms\n";
        EXPECT_LE(*answer, kStopAnswer);
      }
    } else {
      host.waitFor("error", "", kFaultReported);
    }
    host.readFor(kSettleAfterKill);
    // The capture ended once: by its error line, or by the stop that came first.
    EXPECT_EQ(host.countSinceMark("error") + host.countSinceMark("stopped"), 1) << host.sinceMark();
    server_->restart();
    host.expectStartWorks();
  }
  EXPECT_EQ(host.child().drainStderr(), "");
}

}  // namespace
}  // namespace nimbel
