// How much later the playback is heard after an underrun, from the stream clock's readings.
#include "platform/pulse/playback_stall_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nimbel::pulse {
namespace {

// One reading every 10 ms of real time. From `stallAt_ms` the clock stands still for
// `stall_ms` (the server plays silence), with the underflow told at `underflowAt_ms`; `jumpAt_ms`
// moves the clock by `jump_ms` at once (a timing glitch); the clock wanders ±`wander_us`.
struct Timeline {
  const char* name;
  int stallAt_ms = -1;
  int stall_ms = 0;
  int underflowAt_ms = -1;
  int jumpAt_ms = -1;
  int jump_ms = 0;
  int wander_us = 0;
  std::int64_t expected_us = 0;  // total reported, within one reading
};

std::int64_t totalLater_us(const Timeline& t) {
  PlaybackStallTracker tracker(PlaybackStallTracker::Settings{});
  std::int64_t total_us = 0;
  std::int64_t heard_us = 0;
  const std::uint64_t start_ns = 5'000'000'000;
  for (int now_ms = 0; now_ms <= 3000; now_ms += 10) {
    const bool stalled =
        t.stallAt_ms >= 0 && now_ms > t.stallAt_ms && now_ms <= t.stallAt_ms + t.stall_ms;
    if (!stalled && now_ms > 0) {
      heard_us += 10000;
    }
    if (now_ms == t.jumpAt_ms) {
      heard_us -= t.jump_ms * 1000;
    }
    if (now_ms == t.underflowAt_ms) {
      tracker.underflowed();
    }
    const std::int64_t wander_us = (now_ms / 10) % 2 == 0 ? t.wander_us : -t.wander_us;
    if (auto later_us = tracker.observe(start_ns + std::uint64_t(now_ms) * 1000000,
                                        std::uint64_t(heard_us + wander_us))) {
      total_us += *later_us;
    }
  }
  return total_us;
}

TEST(PlaybackStallTracker, ReportsTheStallAfterAnUnderflowAndNothingElse) {
  const Timeline timelines[] = {
      {.name = "steady clock"},
      {.name = "wandering clock", .wander_us = 1500},
      {.name = "120 ms stall, underflow told as it starts",
       .stallAt_ms = 1000,
       .stall_ms = 120,
       .underflowAt_ms = 1000,
       .wander_us = 1500,
       .expected_us = 120000},
      {.name = "600 ms stall, underflow told 20 ms in",
       .stallAt_ms = 500,
       .stall_ms = 600,
       .underflowAt_ms = 520,
       .expected_us = 580000},
      {.name = "underflow without a stall", .underflowAt_ms = 700, .wander_us = 1500},
      {.name = "clock jump without an underflow", .jumpAt_ms = 800, .jump_ms = 200},
      {.name = "clock jump long after an underflow's stall settled",
       .stallAt_ms = 500,
       .stall_ms = 50,
       .underflowAt_ms = 500,
       .jumpAt_ms = 2000,
       .jump_ms = 200,
       .expected_us = 50000},
  };
  for (const Timeline& t : timelines) {
    SCOPED_TRACE(t.name);
    EXPECT_NEAR(double(totalLater_us(t)), double(t.expected_us), 10000.0);
  }
}

}  // namespace
}  // namespace nimbel::pulse
