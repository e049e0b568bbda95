// Hosts that fall behind or go away in the middle of a capture: one that stops reading for a
// long time, one that closes the process's standard output. The process must hold a bounded
// number of frames for them, keep every status line, and neither grow nor spin.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture_process.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::isFrame;
using testing::status;

using testing::kStartFull;
using testing::kStartMicOnly;
// What the process says when a source's frames stop for two simulated seconds: on a loaded
// machine the simulation itself may fall that far behind its time scale, which is not what the
// stall of the host judges.
const std::vector<json> kAudioNotArriving = {
    status("capturing",
           "Microphone capture started, but macOS is not delivering audio buffers. Check Tessaro "
           "Capture under System Settings > Privacy & Security > Microphone, then stop and start "
           "capture."),
    status("capturing",
           "No system audio samples arrived. Check Screen & System Audio Recording permission and "
           "select the app or display producing audio.")};

using testing::frameSafeTimeScale;
using testing::kResidentMemoryIsMeaningful;

// The writer's frame slots: at most this many frames are admitted and not yet written.
constexpr std::size_t kFrameSlots = BoundedJSONWriter::kFrameSlotCount;

// Waits up to `timeout` for `done`, looking every 20 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct StallCase {
  const char* name;
  const std::string* start;
  json resumed;  // what a resume answers in this kind of capture
  int sources;   // of 100 ms frames
};

void PrintTo(const StallCase& stall, std::ostream* out) {
  *out << stall.name;
}

class HostStall : public testing::CaptureProcessFixture,
                  public ::testing::WithParamInterface<StallCase> {};

// As fast as the writer keeps every frame while the host reads (100 frames a second), then the
// host reads nothing for 4.2 s.
TEST_P(HostStall, AdmitsAtMost32FramesKeepsEveryStatusAndHoldsItsMemory) {
  const double scale = frameSafeTimeScale(100ms, GetParam().sources);
  launch({{"timeScale", scale}, {"picker", {{"delayMs", 50}}}});
  // A roomy pipe while the host reads, so that it keeps up on a loaded machine.
  child().resizeStdoutPipe(1 << 20);
  child().write(*GetParam().start);
  // Six simulated seconds: the start and the health check at four are behind us.
  std::map<std::string, std::int64_t> last;  // sequence of the last frame read, per source
  const auto count = [](const std::vector<json>& lines, const char* source) {
    return std::count_if(lines.begin(), lines.end(), [&](const json& line) {
      return isFrame(line) && line.value("source", "") == source;
    });
  };
  std::vector<json> before;
  const auto started = std::chrono::steady_clock::now();
  while (count(before, "microphone") < 60 && std::chrono::steady_clock::now() - started < 10s) {
    // A sanitized process on a busy machine may take seconds to start.
    json line = next(5000ms);
    ASSERT_FALSE(line.is_null());
    if (isFrame(line)) {
      const std::string source = line.value("source", "");
      if (last.contains(source)) {
        EXPECT_EQ(line.value("sequence", -1), last[source] + 1) << "a gap while the host reads";
      }
      last[source] = line.value("sequence", -1);
    }
    before.push_back(std::move(line));
  }
  ASSERT_GE(count(before, "microphone"), 60);
  if (GetParam().start == &kStartFull) {
    ASSERT_GE(count(before, "system"), 1);
  }

  // The host stops reading, with the pipe shrunk to one page: less than one frame line (over
  // 4 KiB), so everything it has not read is the writer's: frames in their slots and the status
  // lines queued after them. Lines the shrinking took out of the pipe, wholly or in part, left
  // the writer before the stall; the first that many lines read afterwards are those.
  const int pipe_bytes = child().resizeStdoutPipe(1);
  ASSERT_GT(pipe_bytes, 0);
  ASSERT_LT(pipe_bytes, 4300);
  const std::size_t already_out = child().bufferedLineCount();
  // Answers that are written at once, then a pause (in a full capture answered once the stream
  // has stopped), and a second round once that is long done.
  const auto sendUnknown = [&](int round) {
    for (int i = 0; i < 3; ++i)
      child().write("{\"type\":\"stalled-" + std::to_string(round) + std::to_string(i) + "\"}\n");
  };
  std::this_thread::sleep_for(200ms);
  sendUnknown(1);
  child().write("{\"type\":\"pause\"}\n");
  std::this_thread::sleep_for(500ms);
  sendUnknown(2);
  child().write("{\"type\":\"resume\"}\n");
  // Then frames only, all dropped: memory must not follow the stall's length. It is read each
  // second from 1.2 s to 4.2 s: the allocator may reach a new high-water mark in one of those
  // seconds (after a burst of simulated audio that waited for a processor), a leak in each.
  std::this_thread::sleep_for(500ms);
  std::vector<long> rss_kib = {child().residentKibibytes()};
  for (int second = 0; second < 3; ++second) {
    std::this_thread::sleep_for(1000ms);
    rss_kib.push_back(child().residentKibibytes());
  }
  // A roomy pipe from now on, so that the host keeps up again at once.
  child().resizeStdoutPipe(1 << 20);

  // Reading again: everything up to ten frames of each source after their gaps.
  std::map<std::string, std::size_t> admitted, after_gap;
  std::vector<json> statuses;
  std::size_t read = 0;
  bool frame_after_gap = false;
  const auto done = [&] {
    for (const auto& [source, sequence] : last) {
      if (after_gap[source] < 10)
        return false;
    }
    return true;
  };
  while (!done()) {
    json line = next(5000ms);
    ASSERT_FALSE(line.is_null()) << "frames stopped after the stall";
    ++read;
    if (!isFrame(line)) {
      const bool notArriving = std::find(kAudioNotArriving.begin(), kAudioNotArriving.end(),
                                         line) != kAudioNotArriving.end();
      EXPECT_TRUE(notArriving || !frame_after_gap)
          << "a status after fresh frames: " << line.dump();
      statuses.push_back(std::move(line));
      continue;
    }
    const std::string source = line.value("source", "");
    const std::int64_t sequence = line.value("sequence", -1);
    ASSERT_TRUE(last.contains(source)) << line.dump();
    if (read <= already_out) {
      // Out of the pipe before the stall: written while the host still read.
      EXPECT_EQ(sequence, last[source] + 1) << "a gap while the host reads";
    } else if (after_gap[source] > 0) {
      EXPECT_EQ(sequence, last[source] + 1) << "a gap once the host reads again";
      ++after_gap[source];
    } else if (sequence == last[source] + 1) {
      ++admitted[source];
    } else {
      ASSERT_GT(sequence, last[source] + 1);
      frame_after_gap = true;
      ++after_gap[source];
    }
    last[source] = sequence;
  }

  std::size_t admitted_total = 0;
  for (const auto& [source, frames] : admitted)
    admitted_total += frames;
  std::cout << "frames admitted during the stall: " << admitted_total
            << "; resident memory each second from 1.2 s into it (KiB):";
  for (const long kib : rss_kib)
    std::cout << " " << kib;
  std::cout << "\n";
  EXPECT_LE(admitted_total, kFrameSlots);
  EXPECT_GE(admitted_total, kFrameSlots / 2) << "the host did not stall the writer";
  std::erase_if(statuses, [](const json& line) {
    return std::find(kAudioNotArriving.begin(), kAudioNotArriving.end(), line) !=
           kAudioNotArriving.end();
  });
  EXPECT_EQ(statuses, (std::vector<json>{testing::kUnknownCommand, testing::kUnknownCommand,
                                         testing::kUnknownCommand, status("paused"),
                                         testing::kUnknownCommand, testing::kUnknownCommand,
                                         testing::kUnknownCommand, GetParam().resumed}));
  if (kResidentMemoryIsMeaningful) {
    // Each second of stall drops frames whose lines (about 4.3 KB each) would take this much
    // if they were kept (over 400 KiB); growing by half of that in every second is a leak.
    const long kept_kib_per_second =
        static_cast<long>(GetParam().sources * 10 * scale * 4300 / 1024);
    long least_growth_kib = kept_kib_per_second;
    for (std::size_t i = 1; i < rss_kib.size(); ++i)
      least_growth_kib = std::min(least_growth_kib, rss_kib[i] - rss_kib[i - 1]);
    EXPECT_LT(least_growth_kib, kept_kib_per_second / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Captures, HostStall,
    ::testing::Values(StallCase{"MicOnly", &kStartMicOnly,
                                status("capturing", "Microphone-only capture is active."), 1},
                      StallCase{"Full", &kStartFull, status("capturing"), 2}),
    [](const auto& info) { return std::string(info.param.name); });

class ClosedOutput : public testing::CaptureProcessFixture {};

// With its output gone the process still obeys its input: a capture tries to write its frames
// (each a failed write), a stop ends that, a start brings it back, and idle costs nothing.
TEST_F(ClosedOutput, CapturesStillStartAndStopByInputAndIdleDoesNotSpin) {
  launch({{"timeScale", 20}});
  child().write(kStartMicOnly);
  EXPECT_EQ(next(5000ms), status("awaiting-selection", "Requesting microphone access."));
  child().closeStdout();

  const auto writesGrow = [&](long by) {
    const long from = child().writeCalls();
    return waitUntil([&] { return child().writeCalls() >= from + by; }, 5000ms);
  };
  // Quiet once no write has been made for 300 ms.
  const auto writesStop = [&] {
    long seen = child().writeCalls();
    auto since = std::chrono::steady_clock::now();
    return waitUntil(
        [&] {
          const long now = child().writeCalls();
          if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= 300ms;
        },
        5000ms);
  };

  ASSERT_GE(child().writeCalls(), 0) << "/proc/PID/io is not readable";
  EXPECT_TRUE(writesGrow(20)) << "200 frames a second should be written, and fail";
  child().write("{\"type\":\"stop\"}\n");
  ASSERT_TRUE(writesStop()) << "the capture did not stop";

  const long writes_idle = child().writeCalls();
  const long ticks_idle = child().cpuTicks();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(child().writeCalls(), writes_idle);
  // Spinning on the broken pipe would cost a whole core: 100 ticks a second.
  EXPECT_LE(child().cpuTicks() - ticks_idle, 10);

  child().write(kStartMicOnly);
  EXPECT_TRUE(writesGrow(20)) << "a start after the output closed did not capture";
  child().write("{\"type\":\"stop\"}\n");
  EXPECT_TRUE(writesStop());
  child().closeStdin();
  EXPECT_FALSE(child().exitsWithin(500ms));
}

}  // namespace
}  // namespace nimbel
