// nimbel-capture against a private PulseAudio with virtual devices and known tones, driven over
// its pipes as a host drives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/base64.h"
#include "sound_server.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackgroundCommand;
using testing::ChildProcess;
using testing::PrivateSoundServer;
using testing::toneInto;

constexpr double kMicTone_hz = 440.0;
constexpr double kSpeakerTone_hz = 1000.0;

// Everything one source sent: frame sizes, sequence numbers and the samples.
struct SourceFrames {
  std::vector<std::size_t> sizes_bytes;
  std::vector<std::int64_t> sequences;
  std::vector<double> samples;
};

struct Session {
  std::vector<json> statuses;
  std::vector<json> duplex;
  std::map<std::string, SourceFrames> sources;
};

// Reads lines for `duration` and sorts them by kind.
Session collect(ChildProcess& child, std::chrono::milliseconds duration, Session session = {}) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    const auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) {
      break;
    }
    const json message = json::parse(*line, nullptr, false);
    EXPECT_TRUE(message.is_object()) << *line;
    if (!message.is_object()) {
      continue;
    }
    if (message["type"] == "status") {
      session.statuses.push_back(message);
    } else if (message["type"] == "duplex") {
      session.duplex.push_back(message);
    } else if (message["type"] == "audio_frame") {
      SourceFrames& frames = session.sources[message["source"].get<std::string>()];
      const auto bytes = decodeBase64Strict(message["data"].get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      EXPECT_EQ(message["sampleRate"], 16000);
      EXPECT_EQ(message["channels"], 1);
      frames.sizes_bytes.push_back(bytes ? bytes->size() : 0);
      frames.sequences.push_back(message["sequence"].get<std::int64_t>());
      for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
        const auto sample = static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
        frames.samples.push_back(sample / 32768.0);
      }
    }
  }
  return session;
}

bool hasStatus(const Session& session, const std::string& state, const std::string& prefix) {
  for (const json& status : session.statuses) {
    if (status["state"] == state && status.value("message", std::string()).rfind(prefix, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Power of `frequency_hz` in 16 kHz samples (Goertzel), over the last `count` samples.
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

// The frames of one source: the expected size, consecutive numbers, and the tone that was
// played into it standing at least 30 dB above the tone played into the other device.
void expectTone(const Session& session, const std::string& source, std::size_t frame_bytes,
                double tone_hz, double other_hz) {
  ASSERT_TRUE(session.sources.contains(source)) << source;
  const SourceFrames& frames = session.sources.at(source);
  ASSERT_GE(frames.sequences.size(), 5u) << source;
  for (std::size_t i = 0; i < frames.sequences.size(); ++i) {
    EXPECT_EQ(frames.sizes_bytes[i], frame_bytes) << source << " frame " << i;
    if (i > 0) {
      EXPECT_EQ(frames.sequences[i], frames.sequences[i - 1] + 1) << source << " frame " << i;
    }
  }
  const std::size_t second = 16000;
  const double wanted = power(frames.samples, tone_hz, second);
  const double unwanted = power(frames.samples, other_hz, second);
  EXPECT_GT(wanted, 1e-3) << source << ": the tone is missing";
  EXPECT_GT(wanted, 1000.0 * unwanted) << source << ": the other device's tone leaks in";
}

class CaptureOnSoundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::soundServerInstalled()) {
      GTEST_SKIP() << "pulseaudio is not installed (scripts/install-deps.sh installs it)";
    }
    server_ = std::make_unique<PrivateSoundServer>();
  }

  std::unique_ptr<ChildProcess> startCapture(const std::string& mode) {
    auto child = std::make_unique<ChildProcess>(NIMBEL_CAPTURE_PATH,
                                                std::vector<std::string>{server_->environment()});
    json start = {{"type", "start"}, {"consentConfirmed", true}};
    if (!mode.empty()) {
      start["mode"] = mode;
    }
    child->write(start.dump() + "\n");
    return child;
  }

  std::unique_ptr<PrivateSoundServer> server_;
};

TEST_F(CaptureOnSoundServer, MicOnlyFramesCarryWhatTheMicrophoneHears) {
  BackgroundCommand mic(*server_, toneInto("micfeed", kMicTone_hz, 30));
  BackgroundCommand speakers(*server_, toneInto("speakers", kSpeakerTone_hz, 30));
  auto child = startCapture("mic-only");
  const Session session = collect(*child, 4500ms);

  EXPECT_TRUE(hasStatus(session, "capturing", "Microphone-only capture is active."));
  EXPECT_TRUE(hasStatus(session, "capturing", "Microphone audio is reaching the app."));
  EXPECT_FALSE(session.sources.contains("system"));
  expectTone(session, "microphone", 3200, kMicTone_hz, kSpeakerTone_hz);
  EXPECT_EQ(child->drainStderr(), "");
}

TEST_F(CaptureOnSoundServer, FullCaptureKeepsSystemAudioAndMicrophoneApart) {
  BackgroundCommand mic(*server_, toneInto("micfeed", kMicTone_hz, 30));
  BackgroundCommand speakers(*server_, toneInto("speakers", kSpeakerTone_hz, 30));
  auto child = startCapture("");
  const Session session = collect(*child, 4000ms);

  EXPECT_TRUE(hasStatus(session, "capturing", "Microphone and selected system audio are active."));
  EXPECT_TRUE(hasStatus(session, "capturing", "System audio frames are flowing."));
  expectTone(session, "microphone", 3200, kMicTone_hz, kSpeakerTone_hz);
  expectTone(session, "system", 3200, kSpeakerTone_hz, kMicTone_hz);

  // Stopping ends both sources with one "stopped".
  child->write("{\"type\":\"stop\"}\n");
  const Session after = collect(*child, 1000ms);
  EXPECT_TRUE(hasStatus(after, "stopped", ""));
  EXPECT_EQ(child->drainStderr(), "");
}

TEST_F(CaptureOnSoundServer, ServerGoneMidCaptureEndsItWithTheServersWordsAndStaysReady) {
  BackgroundCommand mic(*server_, toneInto("micfeed", kMicTone_hz, 30));
  auto child = startCapture("mic-only");
  const Session before = collect(*child, 1500ms);
  ASSERT_TRUE(hasStatus(before, "capturing", "Microphone-only capture is active."));

  server_->killDaemon();
  const Session after = collect(*child, 1500ms);
  EXPECT_TRUE(hasStatus(after, "error", "Microphone input changed and could not restart: "))
      << "statuses after the kill: " << json(after.statuses).dump();

  // The next start meets no server and says so, and the process is still there.
  child->write("{\"type\":\"start\",\"consentConfirmed\":true,\"mode\":\"mic-only\"}\n");
  const Session again = collect(*child, 1500ms);
  EXPECT_TRUE(hasStatus(again, "error", "Could not start microphone capture: "))
      << json(again.statuses).dump();
  EXPECT_TRUE(child->isRunning());
  EXPECT_EQ(child->drainStderr(), "");
}

TEST_F(CaptureOnSoundServer, DefaultSourceSwitchRestartsTheMicrophone) {
  BackgroundCommand mic(*server_, toneInto("micfeed", kMicTone_hz, 30));
  BackgroundCommand speakers(*server_, toneInto("speakers", kSpeakerTone_hz, 30));
  auto child = startCapture("mic-only");
  Session session = collect(*child, 1500ms);
  ASSERT_TRUE(hasStatus(session, "capturing", "Microphone-only capture is active."));

  // The speakers' monitor becomes the microphone: after the restart the frames hear them.
  ASSERT_EQ(server_->run("pactl set-default-source speakers.monitor"), 0);
  session = collect(*child, 2500ms);
  EXPECT_TRUE(
      hasStatus(session, "capturing", "Microphone input changed; capture has been restarted."))
      << json(session.statuses).dump();
  expectTone(session, "microphone", 3200, kSpeakerTone_hz, kMicTone_hz);
  EXPECT_EQ(child->drainStderr(), "");
}

TEST_F(CaptureOnSoundServer, VoiceDuplexPlaysPacketsAndFramesInTwentyMilliseconds) {
  auto child = startCapture("voice-duplex");
  Session session = collect(*child, 1500ms);
  ASSERT_TRUE(hasStatus(session, "capturing", "Microphone-only capture is active."))
      << json(session.statuses).dump();

  // 400 ms of a 24 kHz tone in ten 40 ms packets of one response.
  for (int packet = 0; packet < 10; ++packet) {
    ByteBuffer pcm;
    for (int i = 0; i < 960; ++i) {
      const double t = (packet * 960 + i) / 24000.0;
      const auto sample =
          static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 600 * t));
      pcm.push_back(static_cast<std::uint8_t>(sample & 0xff));
      pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
    }
    child->write(json{{"type", "voice-play"},
                      {"responseId", 1},
                      {"playbackId", packet},
                      {"sampleRate", 24000},
                      {"data", encodeBase64(pcm)}}
                     .dump() +
                 "\n");
  }
  // "drained" means heard: it cannot come before the 400 ms have been played.
  const auto sent = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> drainedAfter;
  while (!drainedAfter && std::chrono::steady_clock::now() - sent < 3s) {
    session = collect(*child, 20ms, session);
    for (const json& message : session.duplex) {
      if (message["state"] == "drained") {
        drainedAfter = std::chrono::steady_clock::now() - sent;
      }
    }
  }
  ASSERT_TRUE(drainedAfter.has_value()) << json(session.duplex).dump();
  EXPECT_GE(*drainedAfter, 350ms);
  std::vector<std::string> states;
  for (const json& message : session.duplex) {
    states.push_back(message["state"].get<std::string>());
  }
  EXPECT_NE(std::find(states.begin(), states.end(), "ready"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "playing"), states.end());
  ASSERT_TRUE(session.sources.contains("microphone"));
  for (const std::size_t size : session.sources.at("microphone").sizes_bytes) {
    EXPECT_EQ(size, 640u);
  }
  EXPECT_EQ(child->drainStderr(), "");
}

TEST(CaptureWithoutSoundServer, StartFailsWithTheServersWords) {
  ChildProcess child(NIMBEL_CAPTURE_PATH, {"PULSE_SERVER=unix:/nonexistent/nimbel-socket"});
  child.write("{\"type\":\"start\",\"consentConfirmed\":true,\"mode\":\"mic-only\"}\n");
  const Session session = collect(child, 1500ms);
  EXPECT_TRUE(hasStatus(session, "error", "Could not start microphone capture: "))
      << json(session.statuses).dump();
  EXPECT_TRUE(child.isRunning());
  EXPECT_EQ(child.drainStderr(), "");
}

}  // namespace
}  // namespace nimbel
