#pragma once

// The simulated capture binary driven as a host drives it, and what a host checks in what it
// sends back: status lines, numbered frames and the tone they carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/base64.h"
#include "output/bounded_json_writer.h"
#include "status_lines.h"

namespace nimbel::testing {

using namespace std::chrono_literals;
using nlohmann::json;

// How much faster than real time this build's simulated binary keeps up with one microphone
// on one core (set per build: sanitizers cost the process several times the processor time).
constexpr double kSustainedTimeScale = NIMBEL_SUSTAINED_TIME_SCALE;

// The writer's 32 frame slots are all the real time it has to fall behind before a frame is
// dropped: 32 frames of audio, divided by the time scale. At 20x, 20 ms frames left it 32 ms,
// and on a loaded machine its thread was seen waiting that long and longer (40 to 250 ms) for
// a processor, so frames were dropped with nothing wrong in the process; at 128 ms a loaded
// 2-core machine still dropped some. A test that expects every frame runs slowly enough to
// leave the writer this much: more than the longest wait seen.
constexpr std::chrono::milliseconds kWriterSlack{320};

// The fastest time scale for `sources` streams of `frame`-long frames that leaves the writer
// kWriterSlack and that the build sustains for that many sources.
inline double frameSafeTimeScale(std::chrono::milliseconds frame, int sources) {
  const double slack_limit = static_cast<double>(BoundedJSONWriter::kFrameSlotCount) *
                             static_cast<double>(frame.count()) / sources /
                             static_cast<double>(kWriterSlack.count());
  return std::min(slack_limit, kSustainedTimeScale / sources);
}

// Whether the child's resident memory follows what it holds. ASan keeps freed memory in
// quarantine; TSan's shadow memory and allocator metadata grow with the addresses handed out
// and stay (1.5 MiB more within six seconds of a capture whose memory is flat in the other
// builds, as much as the leak the soak exists to catch). Under either, resident memory follows
// the history of allocations, so memory bounds are checked in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

inline const std::string kStartMicOnly =
    R"({"type":"start","consentConfirmed":true,"mode":"mic-only"})"
    "\n";
inline const std::string kStartFull = R"({"type":"start","consentConfirmed":true})"
                                      "\n";

inline bool isFrame(const json& line) {
  return line.value("type", "") == "audio_frame";
}

// The capture binary with a scenario; every test ends with nothing on standard error.
class CaptureProcessFixture : public ::testing::Test {
 protected:
  void launch(const json& scenario = json::object(), std::vector<std::string> environment = {}) {
    if (!scenario.empty())
      environment.push_back("NIMBEL_SIM_SCENARIO=" + scenario.dump());
    child_ = std::make_unique<ChildProcess>(NIMBEL_CAPTURE_SIM_PATH, environment);
  }
  void TearDown() override {
    if (child_) {
      EXPECT_EQ(child_->drainStderr(), "");
    }
  }

  ChildProcess& child() { return *child_; }

  // The next line, parsed; null once `timeout` has passed without one. Deadlines are for lines
  // that must come: generous, since a sanitized process on a busy machine may take seconds.
  json next(std::chrono::milliseconds timeout = 10000ms) {
    const auto line = child_->readLine(timeout);
    if (!line)
      return nullptr;
    EXPECT_TRUE(json::accept(*line)) << *line;
    return json::parse(*line, nullptr, false);
  }

  // Lines up to and including the first that `wanted` accepts; all read lines if none does
  // within `timeout`.
  std::vector<json> readThrough(const std::function<bool(const json&)>& wanted,
                                std::chrono::milliseconds timeout = 10000ms) {
    std::vector<json> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return lines;
      json line = next(left);
      if (line.is_null())
        return lines;
      lines.push_back(line);
      if (wanted(line))
        return lines;
    }
  }

  // Every line until `count` audio frames have arrived among them.
  std::vector<json> readThroughFrames(std::size_t count) {
    std::vector<json> lines;
    std::size_t frames = 0;
    while (frames < count) {
      json line = next();
      if (line.is_null())
        break;
      frames += isFrame(line) ? 1 : 0;
      lines.push_back(std::move(line));
    }
    EXPECT_EQ(frames, count);
    return lines;
  }

  // The next `count` lines, all of them audio frames.
  std::vector<json> readFrames(std::size_t count) {
    auto lines = readThroughFrames(count);
    for (const auto& line : lines)
      EXPECT_TRUE(isFrame(line)) << line.dump();
    std::erase_if(lines, [](const json& line) { return !isFrame(line); });
    return lines;
  }

  // Every line until `quiet` passes without one, parsed.
  std::vector<json> readUntilQuiet(std::chrono::milliseconds quiet = 600ms) {
    std::vector<json> lines;
    for (const auto& line : child_->readLinesUntilQuiet(quiet)) {
      lines.push_back(json::parse(line, nullptr, false));
    }
    return lines;
  }

  // Waits for `quiet` to pass with no line at all.
  void expectNothingMore(std::chrono::milliseconds quiet = 600ms) {
    EXPECT_EQ(readUntilQuiet(quiet), std::vector<json>{});
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Checks the keys of `source` frames of `bytes` each and that their numbers follow on without
// a gap; returns their samples.
inline std::vector<std::int16_t> checkedSamples(const std::vector<json>& frames, std::size_t bytes,
                                                const std::string& source = "microphone") {
  std::vector<std::int16_t> samples;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json& frame = frames[i];
    EXPECT_EQ(frame.value("source", ""), source);
    EXPECT_EQ(frame.value("sampleRate", 0), 16000);
    EXPECT_EQ(frame.value("channels", 0), 1);
    EXPECT_EQ(frame.value("encoding", ""), "pcm_s16le");
    if (i > 0) {
      EXPECT_EQ(frame.value("sequence", -1), frames[i - 1].value("sequence", -1) + 1);
    }
    const auto pcm = decodeBase64Strict(frame.value("data", ""));
    EXPECT_TRUE(pcm.has_value());
    if (!pcm)
      continue;
    EXPECT_EQ(pcm->size(), bytes);
    for (std::size_t at = 0; at + 1 < pcm->size(); at += 2) {
      samples.push_back(static_cast<std::int16_t>((*pcm)[at] | ((*pcm)[at + 1] << 8)));
    }
  }
  return samples;
}

// Frequency from the rising zero crossings, each placed between its two samples.
inline double frequencyOf(const std::vector<std::int16_t>& samples, double rate_hz) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double a = samples[i - 1], b = samples[i];
      crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
  }
  if (crossings.size() < 2)
    return 0;
  return static_cast<double>(crossings.size() - 1) * rate_hz /
         (crossings.back() - crossings.front());
}

// Peak level of a sine, in dB of full scale, from its RMS.
inline double sineLevel_dbfs(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const auto s : samples)
    sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  return 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
}

}  // namespace nimbel::testing
