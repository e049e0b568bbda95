#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "common/base64.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::duplexState;
using testing::status;
using Lines = std::vector<json>;

const json kAudioReaching = status(
    "capturing",
    "Microphone audio is reaching the app. If the level stays flat, check the selected input and "
    "Input volume in Sound settings. Use headphones to prevent call audio entering the mic "
    "acoustically.");
const json kNoBuffers = status(
    "capturing",
    "Microphone capture started, but macOS is not delivering audio buffers. Check Tessaro Capture "
    "under System Settings > Privacy & Security > Microphone, then stop and start capture.");
const json kVoiceProcessingNoAudio = status(
    "error",
    "macOS voice processing is not receiving microphone audio. Check microphone permission or "
    "select another audio device and restart Quillora.");
const json kRestarted =
    status("capturing", "Microphone input changed; capture has been restarted.");

// Root mean square of the 16-bit samples of one frame's base64 data, full scale 1.0.
double frameRms(const json& frame) {
  const auto bytes = decodeBase64Strict(frame["data"].get<std::string>()).value();
  double sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto sample = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    sum += (sample / 32768.0) * (sample / 32768.0);
  }
  return std::sqrt(sum / (bytes.size() / 2));
}

TEST(MicrophoneHealthCheck, SpeaksFourSecondsAfterStartByModeAndCounters) {
  struct Case {
    const char* name;
    std::string mode;
    int buffers;  // delivered before the check
    Lines expected;
    bool stillActive;
  };
  const std::vector<Case> cases = {
      {"audio arrives", "mic-only", 3, {kAudioReaching}, true},
      {"no buffers", "mic-only", 0, {kNoBuffers}, true},
      {"buffers but no whole frame yet", "mic-only", 1, {kNoBuffers}, true},
      {"duplex with audio says nothing", "voice-duplex", 3, {}, true},
      {"duplex without audio ends the capture",
       "voice-duplex",
       0,
       {kVoiceProcessingNoAudio},
       false},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.startCapture(c.mode);
    f.deliver(c.buffers);
    f.newLines();
    if (c.buffers >= 3) {
      f.advanceWithAudio(3999ms);  // audio keeps arriving
    } else {
      f.mainQueue.advance(3999ms);
    }
    EXPECT_EQ(f.newLines(), Lines{}) << c.name << ": not before four seconds";
    f.mainQueue.advance(1ms);
    EXPECT_EQ(f.newLines(), c.expected) << c.name;
    EXPECT_EQ(f.service->isActive(), c.stillActive) << c.name;
    if (!c.stillActive) {
      EXPECT_FALSE(f.service->hasMicrophoneStream()) << c.name;
      EXPECT_FALSE(f.service->hasDuplexPlayer()) << c.name;
    }
  }
}

TEST(MicrophoneHealthCheck, ChecksOfSupersededStartsAndPausedCapturesSayNothing) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.send(R"({"type":"pause"})");
  f.newLines();
  f.mainQueue.advance(4s);
  EXPECT_EQ(f.newLines(), Lines{});
  EXPECT_TRUE(f.service->isActive()) << "a paused capture's check does nothing";

  // The first capture's check falls due one second into a new duplex capture that has no
  // audio yet: it belongs to a stopped capture and must not end the new one.
  CaptureFixture g;
  g.startCapture("mic-only");
  g.mainQueue.advance(1s);
  g.send(R"({"type":"stop"})");
  g.startCapture("voice-duplex");
  g.newLines();
  g.mainQueue.advance(3s);
  EXPECT_EQ(g.newLines(), Lines{});
  EXPECT_TRUE(g.service->isActive());
  g.deliver(5);
  g.newLines(true);
  g.mainQueue.advance(1s);  // the duplex start's own check: audio arrives, so nothing
  EXPECT_EQ(g.newLines(), Lines{});
  EXPECT_TRUE(g.service->isActive());
}

TEST(MicrophoneRestart, ADeviceChangeRebuildsTheChain) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.deliver(3);
  f.newLines(true);
  auto first = f.microphones.latest();
  first->changeDevices();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kRestarted}));
  ASSERT_EQ(f.microphones.streams().size(), 2u);
  EXPECT_FALSE(first->hasTap());
  EXPECT_TRUE(f.microphone().hasTap());

  // A notification from the replaced engine does nothing.
  first->changeDevices();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), Lines{});
  EXPECT_EQ(f.microphones.streams().size(), 2u);
}

// The old engine delivered audio; four seconds after the restart the check says what the new
// engine did, in every mode (the first start's check, superseded, says nothing).
TEST(MicrophoneRestart, TheCheckAfterARestartJudgesTheNewEngine) {
  struct Case {
    const char* mode;
    int newEngineBuffers;
    json expected;
  };
  const std::vector<Case> cases = {
      {"mic-only", 0, kNoBuffers},
      {"mic-only", 3, kAudioReaching},
      {"", 0, kNoBuffers},  // with system audio
      {"voice-duplex", 0, kVoiceProcessingNoAudio},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.startCapture(c.mode);
    f.deliver(3);
    f.microphone().changeDevices();
    f.mainQueue.runUntilIdle();
    f.deliver(c.newEngineBuffers);
    f.newLines();
    if (c.newEngineBuffers > 0) {
      f.advanceWithAudio(4s);  // the new engine keeps delivering
    } else {
      f.mainQueue.advance(4s);
    }
    auto lines = f.newLines();
    std::erase_if(lines, [](const json& line) { return line["type"] != "status"; });
    EXPECT_EQ(lines, Lines{c.expected}) << c.mode << ", " << c.newEngineBuffers;
  }
}

TEST(MicrophoneRestart, DuplexRestartRecoversWithAFreshReady) {
  CaptureFixture f;
  f.startCapture("voice-duplex");
  f.deliver(4);
  auto lines = f.newLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), duplexState("ready")), 1);

  f.microphone().changeDevices();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{duplexState("recovering"), kRestarted}));
  EXPECT_EQ(f.service->counters().microphoneFramesEmitted, 0);
  EXPECT_TRUE(f.service->hasDuplexPlayer());
  f.deliver(4);
  lines = f.newLines();
  EXPECT_EQ(lines, (Lines{duplexState("ready")}));
}

// Response ids belong to the capture: a response stopped before a device change stays silent
// on the new engine, the one that was playing goes on, and a new capture starts afresh.
TEST(MicrophoneRestart, DuplexRestartKeepsTheCapturesResponses) {
  CaptureFixture f;
  const auto play = [&f](int response, int packet) {
    f.send(R"({"type":"voice-play","sampleRate":24000,"data":")" +
           encodeBase64(ByteBuffer(960, 0)) + R"(","responseId":)" + std::to_string(response) +
           R"(,"playbackId":)" + std::to_string(packet) + "}");
  };
  const auto playing = [](int response, int packet) {
    return json{
        {"type", "duplex"}, {"state", "playing"}, {"responseId", response}, {"playbackId", packet}};
  };
  f.startCapture("voice-duplex");
  play(2, 20);
  f.send(R"({"type":"voice-stop","responseId":2})");
  play(3, 30);
  f.newLines();

  f.microphone().changeDevices();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{duplexState("recovering"), kRestarted}));
  play(2, 21);
  play(3, 31);
  EXPECT_EQ(f.newLines(), (Lines{playing(3, 31)}));
  f.send(R"({"type":"voice-stop","responseId":4})");
  play(4, 40);
  const Lines lines = f.newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["state"], "stopped");

  f.send(R"({"type":"stop"})");
  f.mainQueue.advance(1s);
  f.startCapture("voice-duplex");
  f.newLines();
  play(1, 10);
  EXPECT_EQ(f.newLines(), (Lines{playing(1, 10)}));
}

TEST(MicrophoneRestart, FailureEndsTheCaptureWithTheReason) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.newLines();
  f.configureMicrophone = [](SimMicrophoneStream& e) { e.setStartError("No input device"); };
  f.microphone().changeDevices();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(
      f.newLines(),
      (Lines{status("error", "Microphone input changed and could not restart: No input device")}));
  EXPECT_FALSE(f.service->isActive());
  EXPECT_FALSE(f.service->hasMicrophoneStream());
  EXPECT_FALSE(f.service->observesDeviceChanges());
}

// A change while paused rebuilds the microphone at once, as during a capture, so that a device
// or sound server that went away is reported when it goes; the new engine waits, paused, and
// the resume starts it and checks its health.
TEST(MicrophoneRestart, WhilePausedRebuildsAtOnceAndTheResumeStartsTheNewEngine) {
  const json kMicOnlyActive = status("capturing", "Microphone-only capture is active.");
  const json kGone =
      status("error", "Microphone input changed and could not restart: Connection refused");
  struct Case {
    const char* name;
    std::string mode;
    bool serverGone;  // the new engine cannot start
    Lines atChange;
    Lines atResume;
  };
  const std::vector<Case> cases = {
      {"mic-only", "mic-only", false, {}, {kMicOnlyActive}},
      {"voice-duplex", "voice-duplex", false, {duplexState("recovering")}, {kMicOnlyActive}},
      {"mic-only, server gone", "mic-only", true, {kGone}, {}},
      {"voice-duplex, server gone", "voice-duplex", true, {duplexState("recovering"), kGone}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.startCapture(c.mode);
    f.deliver(3);
    f.send(R"({"type":"pause"})");
    f.newLines();
    if (c.serverGone) {
      f.configureMicrophone = [](SimMicrophoneStream& e) {
        e.setStartError("Connection refused", PlatformFailure::Kind::kUnavailable);
      };
    }
    f.microphone().changeDevices();
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), c.atChange);
    if (c.serverGone) {
      EXPECT_FALSE(f.service->isActive());
      EXPECT_FALSE(f.service->hasMicrophoneStream());
      f.send(R"({"type":"resume"})");
      EXPECT_EQ(f.newLines(), Lines{}) << "the capture has ended";
      continue;
    }
    ASSERT_EQ(f.microphones.streams().size(), 2u);
    EXPECT_FALSE(f.microphone().isRunning()) << "the new engine waits for the resume";
    EXPECT_EQ(f.deliver(3), 0);
    f.mainQueue.advance(4s);
    EXPECT_EQ(f.newLines(), Lines{}) << "no health check while paused";

    f.send(R"({"type":"resume"})");
    EXPECT_EQ(f.newLines(), c.atResume);
    EXPECT_TRUE(f.microphone().isRunning());
    EXPECT_EQ(f.deliver(4), 4);
    auto frames = f.newLines(true);
    std::erase_if(frames, [](const json& line) { return line["type"] != "audio_frame"; });
    EXPECT_FALSE(frames.empty()) << "frames from the new engine";
    // The new engine's check, four seconds after the resume, judges what it delivered.
    f.newLines();
    f.advanceWithAudio(4s);  // the new engine keeps delivering
    EXPECT_EQ(f.newLines(), c.mode == "mic-only" ? Lines{kAudioReaching} : Lines{});
    EXPECT_TRUE(f.service->isActive());
  }
}

// A resume whose engine cannot start again: a device or server that went away meanwhile is
// named with its reason; any other failure keeps the resume's own words.
TEST(MicrophoneRestart, AResumeThatFindsTheInputGoneNamesTheReason) {
  struct Case {
    PlatformFailure::Kind kind;
    json expected;
  };
  const std::vector<Case> cases = {
      {PlatformFailure::Kind::kUnavailable,
       status("error", "Microphone input changed and could not restart: Connection terminated")},
      {PlatformFailure::Kind::kOther, status("error", "Could not resume microphone capture.")},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.startCapture("mic-only");
    f.send(R"({"type":"pause"})");
    f.newLines();
    f.microphone().setStartError("Connection terminated", c.kind);
    f.send(R"({"type":"resume"})");
    EXPECT_EQ(f.newLines(), Lines{c.expected});
    EXPECT_FALSE(f.service->isActive());
    EXPECT_FALSE(f.service->hasMicrophoneStream());
  }
}

// The platform turns down a start it had accepted, before any audio came ("capturing" may have
// gone out already): that is the start failing, not a device change; an engine that a restart
// made keeps the restart's words. Nothing is rebuilt.
TEST(MicrophoneStartRefused, AStartThatNeverDeliveredFailsAsAStart) {
  const std::string kStartFailed = "Could not start microphone capture: No such entity";
  const std::string kRestartFailed =
      "Microphone input changed and could not restart: No such entity";
  struct Case {
    const char* name;
    std::string mode;
    bool afterRestart;
    bool paused;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mic-only start", "mic-only", false, false, kStartFailed},
      {"voice-duplex start", "voice-duplex", false, false, kStartFailed},
      {"full capture start", "", false, false, kStartFailed},
      {"start, then paused", "mic-only", false, true, kStartFailed},
      {"restart", "mic-only", true, false, kRestartFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.startCapture(c.mode);
    if (c.afterRestart) {
      f.deliver(3);
      f.microphone().changeDevices();
      f.mainQueue.runUntilIdle();
    }
    if (c.paused) {
      f.send(R"({"type":"pause"})");
    }
    f.newLines();
    const std::size_t engines = f.microphones.streams().size();
    f.microphone().refuseStart("No such entity");
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), (Lines{status("error", c.error)}));
    EXPECT_FALSE(f.service->isActive());
    EXPECT_FALSE(f.service->hasMicrophoneStream());
    EXPECT_EQ(f.microphones.streams().size(), engines);
  }
}

TEST(DuplexMicrophone, TwentyMillisecondFramesFromChannelZeroWithOneReady) {
  CaptureFixture f;
  f.startCapture("voice-duplex");
  f.newLines();
  EXPECT_EQ(f.microphone().tapBufferSize_frames(), 960u);
  EXPECT_TRUE(f.microphones.options().back().voiceProcessing);
  EXPECT_TRUE(f.microphone().isVoiceProcessingEnabled());
  // Channel 0 carries the tone, channel 1 silence: averaging would halve the level.
  f.deliver(6, /*amplitude=*/0.5, /*otherAmplitude=*/0.0);
  const auto lines = f.newLines(true);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["type"], "audio_frame");
  EXPECT_EQ(lines[0]["data"].get<std::string>().size(), 856u);
  EXPECT_EQ(lines[1], duplexState("ready")) << "ready follows the first frame";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), duplexState("ready")), 1);
  EXPECT_NEAR(frameRms(lines.back()), 0.5 / std::sqrt(2.0), 0.02);

  // The same input outside duplex mode is averaged.
  CaptureFixture mic;
  mic.startCapture("mic-only");
  mic.deliver(3, 0.5, 0.0);
  const auto frames = mic.newLines(true);
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(frameRms(frames.back()), 0.25 / std::sqrt(2.0), 0.02);
  for (const auto& line : frames)
    EXPECT_NE(line, duplexState("ready"));
}

TEST(DuplexMicrophone, CaptureTimingEveryTenthBufferOnlyWhenSwitchedOnExactly) {
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> value;
    int expected;  // timing lines for 21 buffers
  };
  const std::vector<Case> cases = {
      {"on", "voice-duplex", "true", 3},  // buffers 1, 11 and 21
      {"upper case", "voice-duplex", "TRUE", 0},
      {"unset", "voice-duplex", std::nullopt, 0},
      {"outside duplex", "mic-only", "true", 0},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.environment.set("TESSARO_VOICE_LATENCY_LOG", c.value);
    f.mainQueue.advance(1s);
    f.startCapture(c.mode);
    f.newLines();
    const std::uint64_t now_ns = f.hostClock.nowHostTime();
    f.deliver(21, 0.5, 0.5, AudioTime{true, now_ns - 5'000'000});
    int timing = 0;
    for (const auto& line : f.newLines()) {
      if (line["state"] != "capture-timing")
        continue;
      ++timing;
      EXPECT_DOUBLE_EQ(line["tapAgeMs"].get<double>(), 5.0) << c.name;
      EXPECT_GE(line["normalizationMs"].get<double>(), 0.0) << c.name;
    }
    EXPECT_EQ(timing, c.expected) << c.name;
  }

  // No timing for a buffer without a valid host time, or one stamped in the future.
  CaptureFixture f;
  f.environment.set("TESSARO_VOICE_LATENCY_LOG", "true");
  f.startCapture("voice-duplex");
  f.newLines();
  f.deliver(1, 0.5, 0.5, AudioTime{false, 0});
  f.deliver(10, 0.5, 0.5, AudioTime{true, f.hostClock.nowHostTime() + 1'000'000});
  for (const auto& line : f.newLines())
    EXPECT_NE(line["state"], "capture-timing");
}

// Response ids belong to the capture from its start: a voice-stop sent before the player exists
// (the permission answer pending, or the sources waiting for a resume) is answered at once and
// keeps its response, and every older one, silent once the player plays. Outside a voice-duplex
// capture it is ignored.
TEST(DuplexMicrophone, VoiceStopBeforeThePlayerExistsIsAnsweredAndKept) {
  struct Case {
    const char* name;
    const char* mode;  // none: no capture
    bool pausedUntilGranted;
  };
  const std::vector<Case> cases = {
      {"permission pending", "voice-duplex", false},
      {"granted while paused", "voice-duplex", true},
      {"mic-only capture", "mic-only", false},
      {"idle", nullptr, false},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    const auto play = [&f](int response, int packet) {
      f.send(R"({"type":"voice-play","sampleRate":24000,"data":")" +
             encodeBase64(ByteBuffer(960, 0)) + R"(","responseId":)" + std::to_string(response) +
             R"(,"playbackId":)" + std::to_string(packet) + "}");
    };
    const bool duplex = c.mode != nullptr && std::string(c.mode) == "voice-duplex";
    f.permission.setAutomaticAnswer(std::nullopt);
    if (c.mode)
      f.startCapture(c.mode);
    if (c.pausedUntilGranted)
      f.send(R"({"type":"pause"})");
    f.newLines();
    f.send(R"({"type":"voice-stop","responseId":5})");
    if (duplex) {
      EXPECT_EQ(
          f.newLines(),
          (Lines{
              {{"type", "duplex"}, {"state", "stopped"}, {"responseId", 5}, {"elapsedMs", 0.0}}}))
          << c.name;
    } else {
      EXPECT_EQ(f.newLines(), Lines{}) << c.name;
    }
    if (!duplex)
      continue;
    f.permission.answerPending(true);
    f.mainQueue.runUntilIdle();
    if (c.pausedUntilGranted)
      f.send(R"({"type":"resume"})");
    ASSERT_TRUE(f.service->hasDuplexPlayer()) << c.name;
    f.newLines();
    play(5, 50);
    play(4, 40);
    EXPECT_EQ(f.newLines(), Lines{}) << c.name << ": a stopped response played";
    play(6, 60);
    EXPECT_EQ(
        f.newLines(),
        (Lines{{{"type", "duplex"}, {"state", "playing"}, {"responseId", 6}, {"playbackId", 60}}}))
        << c.name;
  }
}

TEST(DuplexMicrophone, VoicePacketsPlayOnTheCaptureEngineUntilStop) {
  CaptureFixture f;
  f.startCapture("voice-duplex");
  f.newLines();
  const std::string packet = encodeBase64(ByteBuffer(960, 0));
  f.send(R"({"type":"voice-play","responseId":1,"playbackId":1,"sampleRate":24000,"data":")" +
         packet + R"("})");
  EXPECT_EQ(
      f.newLines(),
      (Lines{{{"type", "duplex"}, {"state", "playing"}, {"responseId", 1}, {"playbackId", 1}}}));
  ASSERT_NE(f.microphone().simVoicePlayer(), nullptr);
  EXPECT_EQ(f.microphone().simVoicePlayer()->buffers().size(), 1u);

  f.send(R"({"type":"pause"})");
  f.send(R"({"type":"voice-stop","responseId":1})");
  const auto lines = f.newLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["state"], "stopped") << "voice-stop reaches the player while paused";

  f.send(R"({"type":"stop"})");
  EXPECT_FALSE(f.service->hasDuplexPlayer());
  f.completions.runAll();
  f.mainQueue.advance(1s);
  EXPECT_EQ(f.newLines(), (Lines{status("stopped")}));
}

}  // namespace
}  // namespace nimbel
