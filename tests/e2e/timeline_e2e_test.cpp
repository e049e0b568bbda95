// One timeline for the sources of a capture, on a private sound server: a click heard by the
// microphone and the system audio at once stands at the same capture time in both.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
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

// The stamped frames of one source: each frame's time and samples.
struct StampedSource {
  std::vector<double> times_ms;
  std::vector<std::vector<double>> frames;
  std::vector<std::int64_t> sequences;
  bool unstamped = false;

  // The capture time of the first sample at or above `level` after `after_ms`, if any.
  std::optional<double> onsetAfter(double after_ms, double level) const {
    for (std::size_t f = 0; f < frames.size(); ++f) {
      for (std::size_t i = 0; i < frames[f].size(); ++i) {
        const double at_ms = times_ms[f] + static_cast<double>(i) / 16.0;
        if (at_ms > after_ms && std::abs(frames[f][i]) >= level) {
          return at_ms;
        }
      }
    }
    return std::nullopt;
  }
};

struct Capture {
  std::map<std::string, StampedSource> sources;
  std::vector<json> statuses;
};

void readFor(ChildProcess& child, Capture& capture, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    const auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now()));
    if (!line) {
      break;
    }
    const json message = json::parse(*line, nullptr, false);
    if (!message.is_object()) {
      ADD_FAILURE() << *line;
      continue;
    }
    if (message.value("type", "") == "status") {
      capture.statuses.push_back(message);
      continue;
    }
    if (message.value("type", "") != "audio_frame") {
      continue;
    }
    StampedSource& source = capture.sources[message["source"].get<std::string>()];
    if (!message.contains("captureTimeMs")) {
      source.unstamped = true;
      continue;
    }
    const auto bytes = decodeBase64Strict(message["data"].get<std::string>());
    std::vector<double> samples;
    for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2) {
      samples.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)) / 32768.0);
    }
    source.times_ms.push_back(message["captureTimeMs"].get<double>());
    source.frames.push_back(std::move(samples));
    source.sequences.push_back(message["sequence"].get<std::int64_t>());
  }
}

std::string statusLog(const Capture& capture) {
  std::string text;
  for (const json& status : capture.statuses) {
    text += status.dump() + "\n";
  }
  return text;
}

class TimelineOnSoundServer : public testing::OnPrivateSoundServer {};

// Clicks played once into a sink that feeds both the microphone's feed and the speakers. (Neither
// the microphone's feed nor the combined sink is system audio: all outputs leave out a sink whose
// monitor the microphone records, and one whose sound another recorded output carries.) In the
// stamped frames each click stands at the same time in the microphone and the system audio,
// within 30 ms, on PulseAudio and on PipeWire, and each source's times go forward; so again after
// a pause. The clicks compared begin 2 s after both sources deliver, past the first second in
// which PulseAudio's combined sink measures its outputs and nudges their rates.
TEST_F(TimelineOnSoundServer, AClickHeardByBothSourcesStandsAtOneTime) {
  ASSERT_EQ(server_->run("pactl load-module module-combine-sink sink_name=both "
                         "slaves=micfeed,speakers >/dev/null"),
            0);
  // A 4 ms click near full scale every 1.5 s.
  BackgroundCommand clicks(
      *server_,
      "(sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 0.004 square 1000 gain -1 "
      "pad 1 0.496 repeat 40 | "
      "pacat --raw -d both --rate=48000 --channels=1 --format=s16le --latency-msec=20) "
      "2>/dev/null");
  ChildProcess child(NIMBEL_CAPTURE_PATH, std::vector<std::string>{server_->environment(),
                                                                   "DISPLAY=", "WAYLAND_DISPLAY="});
  child.write("{\"type\":\"start\",\"consentConfirmed\":true,\"timestamps\":true}\n");
  Capture capture;
  StampedSource& microphone = capture.sources["microphone"];
  StampedSource& system = capture.sources["system"];
  // Reads until both sources hold `frames` frames (100 ms each), or for at most 40 s.
  const auto collect = [&](std::size_t frames) {
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline &&
           (microphone.frames.size() < frames || system.frames.size() < frames)) {
      readFor(child, capture, 200ms);
    }
  };
  // Matches the clicks from 2 s after the frames `firstMicrophone` and `firstSystem` by their
  // onsets; the number compared.
  const auto compareClicks = [&](std::size_t firstMicrophone, std::size_t firstSystem,
                                 const char* phase) {
    const double from_ms =
        std::max(microphone.times_ms[firstMicrophone], system.times_ms[firstSystem]) + 2000.0;
    const double until_ms = std::min(microphone.times_ms.back(), system.times_ms.back()) - 200.0;
    int compared = 0;
    double after_ms = from_ms;
    while (compared < 4) {
      const auto heard = microphone.onsetAfter(after_ms, 0.25);
      if (!heard || *heard > until_ms) {
        break;
      }
      const auto recorded = system.onsetAfter(*heard - 500.0, 0.25);
      if (!recorded) {
        ADD_FAILURE() << "a click the microphone heard is missing in the system audio " << phase;
        break;
      }
      EXPECT_NEAR(*recorded, *heard, 30.0) << "click " << compared << " " << phase;
      std::printf("click %d %s: system %.1f ms, microphone %.1f ms, difference %.1f ms\n", compared,
                  phase, *recorded, *heard, *recorded - *heard);
      ++compared;
      after_ms = *heard + 500.0;
    }
    return compared;
  };

  collect(100);
  ASSERT_GE(microphone.frames.size(), 100u) << statusLog(capture);
  ASSERT_GE(system.frames.size(), 100u) << statusLog(capture);
  EXPECT_GE(compareClicks(0, 0, "from the start"), 2) << statusLog(capture);

  // A pause of about 1.5 s: both sources start again, and line up again.
  child.write("{\"type\":\"pause\"}\n");
  const auto pauseDeadline = std::chrono::steady_clock::now() + 10s;
  const auto paused = [&] {
    return std::any_of(capture.statuses.begin(), capture.statuses.end(),
                       [](const json& status) { return status.value("state", "") == "paused"; });
  };
  while (!paused() && std::chrono::steady_clock::now() < pauseDeadline) {
    readFor(child, capture, 200ms);
  }
  ASSERT_TRUE(paused()) << statusLog(capture);
  readFor(child, capture, 1500ms);
  const std::size_t microphoneBefore = microphone.frames.size();
  const std::size_t systemBefore = system.frames.size();
  child.write("{\"type\":\"resume\"}\n");
  collect(std::max(microphoneBefore, systemBefore) + 90);
  ASSERT_GE(microphone.frames.size(), microphoneBefore + 90) << statusLog(capture);
  ASSERT_GE(system.frames.size(), systemBefore + 90) << statusLog(capture);
  EXPECT_GE(compareClicks(microphoneBefore, systemBefore, "after a pause"), 2)
      << statusLog(capture);

  EXPECT_FALSE(microphone.unstamped);
  EXPECT_FALSE(system.unstamped);
  for (const StampedSource* source : {&microphone, &system}) {
    for (std::size_t i = 1; i < source->times_ms.size(); ++i) {
      EXPECT_GE(source->times_ms[i], source->times_ms[i - 1]);
    }
  }
}

}  // namespace
}  // namespace nimbel
