// Capture times on the frames of a capture, audio that stops arriving, and the lines of a sound
// server that goes away: the simulated platform on the manual main queue, in virtual time.

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "capture_fixture.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::status;
using Lines = std::vector<json>;

// 16 kHz mono in and out, so that no resampler holds anything back and times are exact.
using testing::kMono16k;
constexpr std::uint32_t kTap_frames = 4096;          // 256 ms at 16 kHz
constexpr std::int64_t kSystemBuffer_frames = 1600;  // 100 ms

const json kNotDelivering =
    status("capturing",
           "Microphone capture started, but macOS is not delivering audio buffers. Check Tessaro "
           "Capture under System Settings > Privacy & Security > Microphone, then stop and start "
           "capture.");
const std::string kReaching = "Microphone audio is reaching the app.";

std::uint64_t nanos(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(duration.count());
}

struct TimedCapture {
  explicit TimedCapture(bool timestamps, const std::string& mode = "mic-only") {
    f.microphoneFormat = kMono16k;
    std::string start = R"({"type":"start","consentConfirmed":true)";
    if (!mode.empty())
      start += R"(,"mode":")" + mode + "\"";
    if (timestamps)
      start += R"(,"timestamps":true)";
    f.mainQueue.advance(10s);  // a clock well past its origin, so that times before the start exist
    origin_ns = f.hostClock.nowHostTime();
    f.send(start + "}");
  }

  // One tap buffer whose first sample was captured `latency` before now minus its length, as a
  // platform delivers it once it has filled: the clock moves on by the buffer's length first.
  void tapBuffer(std::chrono::milliseconds latency = 10ms) {
    f.mainQueue.advance(256ms);
    const std::uint64_t now = f.hostClock.nowHostTime();
    f.deliver(1, 0.5, 0.5, AudioTime{true, now - nanos(256ms) - nanos(latency)});
  }

  // Frames of `source` written since the last call for it, parsed.
  std::vector<json> frames(const std::string& source) {
    for (const json& line : f.newLines(true)) {
      if (line["type"] == "audio_frame")
        unread[line["source"]].push_back(line);
      else if (line["type"] == "status")
        statuses.push_back(line);
    }
    return std::exchange(unread[source], {});
  }

  CaptureFixture f;
  std::uint64_t origin_ns = 0;
  Lines statuses;
  std::map<std::string, std::vector<json>> unread;
};

TEST(CaptureTimes, MicrophoneFramesCarryTheirFirstSamplesTimeOnlyWhenAskedFor) {
  TimedCapture stamped(true);
  ASSERT_EQ(stamped.f.microphone().tapBufferSize_frames(), kTap_frames);
  for (int i = 0; i < 4; ++i)
    stamped.tapBuffer();
  // The first sample was captured 256 ms + 10 ms before the first buffer arrived at 256 ms:
  // 10 ms before the start counts as 0; the frames after it step by 100 ms.
  const std::vector<json> frames = stamped.frames("microphone");
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0]["captureTimeMs"], 0.0);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NEAR(frames[i]["captureTimeMs"].get<double>(), -10.0 + 100.0 * i, 0.05) << i;
  }

  TimedCapture plain(false);
  plain.tapBuffer();
  for (const json& frame : plain.frames("microphone")) {
    EXPECT_EQ(frame.size(), 7u) << frame.dump();
  }
}

TEST(CaptureTimes, MicrophoneAndSystemAudioShareOneClock) {
  TimedCapture capture(true, "");
  CaptureFixture& f = capture.f;
  f.mainQueue.advance(250ms);
  f.picker.select();
  f.mainQueue.runUntilIdle();
  // Both sources hear the same instant: 1 s after the start, whatever their own paths.
  f.mainQueue.advance(1s);
  const std::uint64_t second = capture.origin_ns + nanos(1s);
  auto buffer = SimSampleBuffer::sine(kMono16k, kSystemBuffer_frames, 1000.0, 0.5);
  buffer->setCaptureHostTime(second);
  f.mainQueue.advance(100ms);
  ASSERT_TRUE(f.streams.latest()->deliver(std::move(buffer)));
  f.runSystemAudio();
  f.deliver(1, 0.5, 0.5, AudioTime{true, second});
  const std::vector<json> system = capture.frames("system");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0]["captureTimeMs"], 1000.0);
  const std::vector<json> microphone = capture.frames("microphone");
  ASSERT_FALSE(microphone.empty());
  EXPECT_EQ(microphone[0]["captureTimeMs"], 1000.0);
}

TEST(CaptureTimes, CatchUpAfterAStallIsDroppedAndTheTimesShowTheHole) {
  TimedCapture capture(true);
  for (int i = 0; i < 4; ++i)
    capture.tapBuffer();
  const std::vector<json> before = capture.frames("microphone");
  ASSERT_FALSE(before.empty());
  const std::int64_t lastSequence = before.back()["sequence"];
  // 8 s without a buffer, then everything the server held, at once: the buffers captured more
  // than the writer's 3.2 s backlog ago are not sent as new audio.
  capture.f.mainQueue.advance(8s);
  const std::uint64_t now = capture.f.hostClock.nowHostTime();
  for (int i = 0; i < 32; ++i) {
    capture.f.deliver(1, 0.5, 0.5, AudioTime{true, now - nanos(8s) + i * nanos(256ms)});
  }
  const std::vector<json> burst = capture.frames("microphone");
  EXPECT_LE(burst.size(), 33u) << "at most the writer's backlog of the burst goes out";
  ASSERT_FALSE(burst.empty());
  EXPECT_EQ(burst.front()["sequence"], lastSequence + 1) << "dropped audio is no sequence gap";
  EXPECT_GE(burst.front()["captureTimeMs"].get<double>(),
            before.back()["captureTimeMs"].get<double>() + 3000.0)
      << "the hole shows in the times";
}

TEST(CaptureTimes, AMicrophoneThatStopsDeliveringIsReportedOnceAndNeverCalledReaching) {
  TimedCapture capture(false);
  capture.frames("microphone");
  capture.tapBuffer();
  capture.tapBuffer();
  // Nothing more comes, while the engine runs: 2 s after the last frame the line for audio
  // that does not arrive, and the 4 s check does not call it reaching the app.
  for (int i = 0; i < 60; ++i) {
    capture.f.mainQueue.advance(100ms);
  }
  capture.frames("microphone");
  EXPECT_EQ(std::count(capture.statuses.begin(), capture.statuses.end(), kNotDelivering), 1)
      << json(capture.statuses).dump();
  for (const json& line : capture.statuses) {
    EXPECT_NE(line.value("message", "").rfind(kReaching, 0), 0u) << line.dump();
  }
  // Audio again, then another stall: said again.
  capture.statuses.clear();
  capture.tapBuffer();
  for (int i = 0; i < 30; ++i) {
    capture.f.mainQueue.advance(100ms);
  }
  capture.frames("microphone");
  EXPECT_EQ(capture.statuses, (Lines{kNotDelivering}));
}

TEST(CaptureTimes, AVoiceDuplexMicrophoneThatStopsDeliveringEndsTheCapture) {
  TimedCapture capture(false, "voice-duplex");
  for (int i = 0; i < 8; ++i) {
    capture.f.mainQueue.advance(60ms);
    capture.f.deliver(1);
  }
  capture.frames("microphone");
  for (int i = 0; i < 30; ++i) {
    capture.f.mainQueue.advance(100ms);
  }
  capture.frames("microphone");
  ASSERT_FALSE(capture.statuses.empty());
  EXPECT_EQ(capture.statuses.back()["state"], "error") << json(capture.statuses).dump();
  EXPECT_FALSE(capture.f.service->isActive());
}

TEST(CaptureTimes, ASystemStreamThatStopsDeliveringIsReported) {
  TimedCapture capture(false, "");
  CaptureFixture& f = capture.f;
  f.mainQueue.advance(250ms);
  f.picker.select();
  f.mainQueue.runUntilIdle();
  for (int i = 0; i < 5; ++i) {
    f.mainQueue.advance(100ms);
    f.streams.latest()->deliver(SimSampleBuffer::sine(kMono16k, kSystemBuffer_frames, 1000.0, 0.5));
    f.deliver(1);
    f.runSystemAudio();
  }
  capture.frames("system");
  capture.statuses.clear();
  // The microphone goes on; the system stream delivers nothing for 2 s.
  for (int i = 0; i < 25; ++i) {
    f.mainQueue.advance(100ms);
    if (i % 2 == 0)
      f.deliver(1);
  }
  capture.frames("system");
  EXPECT_EQ(capture.statuses,
            (Lines{status("capturing",
                          "No system audio samples arrived. Check Screen & System Audio Recording "
                          "permission and select the app or display producing audio.")}));
}

// The sound server goes away: the system stream stops for want of its server, and the
// microphone's restart fails. One set of lines: the restart's error, no "still active".
TEST(CaptureTimes, AServerThatGoesAwayEndsTheCaptureWithOneSetOfLines) {
  for (const bool microphoneRestarts : {false, true}) {
    SCOPED_TRACE(microphoneRestarts);
    TimedCapture capture(false, "");
    CaptureFixture& f = capture.f;
    f.mainQueue.advance(250ms);
    f.streams.configure = [](SimCaptureStream& stream) {
      stream.failureKind = PlatformFailure::Kind::kUnavailable;
    };
    f.picker.select();
    f.mainQueue.runUntilIdle();
    f.newLines();
    if (!microphoneRestarts) {
      f.configureMicrophone = [](SimMicrophoneStream& e) {
        e.setStartError("Connection terminated");
      };
    }
    f.streams.latest()->stopWithError("Connection terminated");
    f.microphone().changeDevices();
    f.mainQueue.advance(1s);
    const Lines lines = f.newLines();
    if (microphoneRestarts) {
      // Only the system audio went: it is reported once the microphone is known to be fine.
      EXPECT_EQ(lines,
                (Lines{status("capturing", "Microphone input changed; capture has been restarted."),
                       status("capturing",
                              "Microphone is still active, but system audio stopped: "
                              "Connection terminated. Stop and start capture to retry.")}));
    } else {
      EXPECT_EQ(lines, (Lines{status("error",
                                     "Microphone input changed and could not restart: "
                                     "Connection terminated")}));
      EXPECT_FALSE(f.service->isActive());
    }
  }
}

}  // namespace
}  // namespace nimbel
