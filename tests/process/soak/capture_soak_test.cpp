// Soak: long captures of the simulated binary in each mode, with pauses, resumes, restarts and
// (in voice-duplex) speech at random moments of a fixed seed, at a raised time scale. Checks that
// resident memory stays flat, that no frame number is skipped while the host reads, that the
// process never fails, and (through the harness) that every line matches the output schema.
//
//   NIMBEL_SOAK_SIMULATED_SECONDS  simulated length of each run (default 120)
//   NIMBEL_SOAK_TIME_SCALE         how much faster than real time (default and upper limit: the
//                                  fastest at which the writer keeps every frame, per mode and
//                                  build: 25 mic-only, 12.5 full, 5 voice-duplex in plain builds)

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture_process.h"
#include "common/base64.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testing::frameSafeTimeScale;
using testing::kResidentMemoryIsMeaningful;

double setting(const char* name, double fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atof(text) > 0 ? std::atof(text) : fallback;
}

// The number and stream of a frame line, read without parsing its 4 KiB of audio: the keys come
// sorted, so "sequence" and "source" follow "data". Nothing for other lines.
struct FrameKey {
  std::string stream;  // source and frame size: the two microphone streams are numbered apart
  std::int64_t sequence;
};
std::optional<FrameKey> frameKey(std::string_view line) {
  if (!line.starts_with("{\"channels\":"))
    return std::nullopt;
  const auto at = line.rfind("\"sequence\":");
  const auto source = line.rfind("\"source\":\"");
  if (at == std::string_view::npos || source == std::string_view::npos)
    return std::nullopt;
  const std::string_view name = line.substr(source + 10, line.find('"', source + 10) - source - 10);
  return FrameKey{std::string(name) + (line.size() > 2000 ? "/100ms" : "/20ms"),
                  std::atoll(line.data() + at + 11)};
}

enum class HostState { kIdle, kStarting, kRunning, kPausing, kPaused, kResuming, kStopping };

struct SoakCase {
  const char* name;
  const char* mode;  // nothing for a full capture
  std::chrono::milliseconds frame;
  int sources;
};

void PrintTo(const SoakCase& soak, std::ostream* out) {
  *out << soak.name;
}

class CaptureSoak : public testing::CaptureProcessFixture,
                    public ::testing::WithParamInterface<SoakCase> {
 protected:
  void send(const json& message) {
    child().write(message.dump() + "\n");
    if (message.value("type", "") != "voice-play")
      lastCommand_ = message.dump();
  }
  std::string lastCommand_;
};

TEST_P(CaptureSoak, MemoryStaysFlatAndNoFrameIsSkippedWhileTheHostReads) {
  const double simulated_s = setting("NIMBEL_SOAK_SIMULATED_SECONDS", 120);
  const bool duplex = GetParam().mode != nullptr && std::string(GetParam().mode) == "voice-duplex";
  // Faster would leave the writer too little real time for "no frame skipped" to mean anything
  // on a busy machine.
  const double fastest = frameSafeTimeScale(GetParam().frame, GetParam().sources);
  const double scale = std::min(setting("NIMBEL_SOAK_TIME_SCALE", fastest), fastest);
  launch({{"timeScale", scale}, {"picker", {{"delayMs", 50}}}});
  // A pipe of 1 MiB, as a host may ask for: a tenth of a second of slack at full speed, so a
  // host that is briefly off the processor still loses nothing.
  child().resizeStdoutPipe(1 << 20);

  json start = {{"type", "start"}, {"consentConfirmed", true}};
  if (GetParam().mode != nullptr)
    start["mode"] = GetParam().mode;
  std::mt19937 random(20240611);
  const auto uniform = [&](double from, double to) {
    return std::uniform_real_distribution<double>(from, to)(random);
  };

  const auto began = std::chrono::steady_clock::now();
  const auto simulatedNow = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() * scale;
  };
  HostState state = HostState::kStarting;
  send(start);
  auto waiting_since = std::chrono::steady_clock::now();
  double next_event_s = uniform(2, 12);
  // Speech in voice-duplex: one response at a time, sent 0.3 s ahead of being heard.
  std::int64_t response = 0, packet = 0;
  double speech_until_s = 0, speech_sent_s = 0;
  const std::vector<std::uint8_t> silence(1920, 0);  // 40 ms at 24 kHz
  const std::string speech_data = encodeBase64(silence.data(), silence.size());

  std::map<std::string, std::int64_t> last;
  std::map<std::string, std::int64_t> frames;
  std::int64_t gaps = 0, restarts = 0, pauses = 0, playing = 0;
  std::vector<long> rss_kib;
  double next_sample_s = 0;

  while (simulatedNow() < simulated_s) {
    if (simulatedNow() >= next_sample_s) {
      rss_kib.push_back(child().residentKibibytes());
      next_sample_s += simulated_s / 40;
    }
    if (const auto line = child().readLine(10ms)) {
      if (const auto frame = frameKey(*line)) {
        ++frames[frame->stream];
        if (last.contains(frame->stream) && frame->sequence != last[frame->stream] + 1) {
          ++gaps;
          ADD_FAILURE() << frame->stream << " frame " << frame->sequence << " after "
                        << last[frame->stream] << " at " << simulatedNow() << " simulated s, after "
                        << lastCommand_;
        }
        last[frame->stream] = frame->sequence;
      } else {
        const json message = json::parse(*line, nullptr, false);
        ASSERT_TRUE(message.is_object()) << *line;
        const std::string status = message.value("state", "");
        if (message.value("type", "") == "duplex") {
          playing += status == "playing" ? 1 : 0;
        } else {
          ASSERT_NE(status, "error") << message.dump();
          const HostState before = state;
          if (status == "paused" && state == HostState::kPausing)
            state = HostState::kPaused;
          if (status == "capturing" &&
              (state == HostState::kStarting || state == HostState::kResuming))
            state = HostState::kRunning;
          if (status == "stopped" && state == HostState::kStopping)
            state = HostState::kIdle;
          if (state != before)
            waiting_since = std::chrono::steady_clock::now();
        }
      }
    }

    const double now_s = simulatedNow();
    const bool settled =
        state == HostState::kRunning || state == HostState::kPaused || state == HostState::kIdle;
    ASSERT_TRUE(settled || std::chrono::steady_clock::now() - waiting_since < 10s)
        << "no answer to a command for 10 s";
    if (duplex && state == HostState::kRunning && now_s < speech_until_s) {
      // Keep the response's speech queued a little ahead of where it is heard.
      speech_sent_s = std::max(speech_sent_s, now_s);
      while (speech_sent_s < std::min(now_s + 0.3, speech_until_s)) {
        send({{"type", "voice-play"},
              {"responseId", response},
              {"playbackId", ++packet},
              {"sampleRate", 24000},
              {"data", speech_data}});
        speech_sent_s += 0.04;
      }
    }
    if (!settled || now_s < next_event_s)
      continue;
    next_event_s = now_s + uniform(1, 8);
    // Voice-duplex speaks most of the time; the other modes only pause and restart.
    const double pick = uniform(0, 1);
    const double pause_below = duplex ? 0.15 : 0.5, stop_below = duplex ? 0.3 : 1.0;
    switch (state) {
      case HostState::kRunning:
        if (pick < pause_below) {
          send({{"type", "pause"}});
          state = HostState::kPausing;
          ++pauses;
        } else if (pick < stop_below) {
          send({{"type", "stop"}});
          state = HostState::kStopping;
          ++restarts;
        } else {
          // A new response cuts the one that plays; sometimes the host stops it itself.
          if (pick > 0.9 && response > 0)
            send({{"type", "voice-stop"}, {"responseId", response}});
          ++response;
          packet = 0;
          speech_sent_s = now_s;
          speech_until_s = now_s + uniform(2, 8);
        }
        break;
      case HostState::kPaused:
        send({{"type", pick < 0.8 ? "resume" : "stop"}});
        state = pick < 0.8 ? HostState::kResuming : HostState::kStopping;
        break;
      case HostState::kIdle:
        send(start);
        state = HostState::kStarting;
        next_event_s = now_s + uniform(2, 8);
        break;
      default:
        break;
    }
    waiting_since = std::chrono::steady_clock::now();
  }

  EXPECT_TRUE(child().isRunning());
  std::cout << GetParam().name << ": " << simulated_s << " simulated s at " << scale << "x in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
            << " s; restarts " << restarts << ", pauses " << pauses << ", responses " << response
            << " (" << playing << " playing)";
  for (const auto& [stream, count] : frames)
    std::cout << ", " << stream << " frames " << count;
  std::cout << "\n";
  EXPECT_EQ(gaps, 0);
  EXPECT_GE(restarts, 1);
  EXPECT_GE(pauses, 1);
  for (const auto& [stream, count] : frames)
    EXPECT_GE(count, 1);
  if (duplex && response > 0) {
    EXPECT_GE(playing, 1);
  }

  // Resident memory after the first quarter (start-up, first captures): the highest of the
  // last half may exceed the highest of the second quarter by noise only, never by a growth
  // that follows the run's length.
  ASSERT_GE(rss_kib.size(), 8u);
  const auto quarter = rss_kib.begin() + static_cast<std::ptrdiff_t>(rss_kib.size() / 4);
  const auto half = rss_kib.begin() + static_cast<std::ptrdiff_t>(rss_kib.size() / 2);
  const long first_kib = *std::max_element(quarter, half);
  const long second_kib = *std::max_element(half, rss_kib.end());
  std::cout << "resident memory: " << rss_kib.front() << " KiB at start, " << first_kib
            << " KiB at most in the second quarter, " << second_kib
            << " KiB at most in the second half, " << rss_kib.back() << " KiB at the end\n";
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LE(second_kib, first_kib + std::max(512L, first_kib / 25));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureSoak,
                         ::testing::Values(SoakCase{"MicOnly", "mic-only", 100ms, 1},
                                           SoakCase{"VoiceDuplex", "voice-duplex", 20ms, 1},
                                           SoakCase{"Full", nullptr, 100ms, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel
