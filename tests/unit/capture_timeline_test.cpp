#include "audio/capture_timeline.h"

#include <gtest/gtest.h>

namespace nimbel {
namespace {

constexpr std::int64_t k20ms_samples = 320;

// Feeds 20 ms chunks whose reported times are `reported` (ms), each arriving 30 ms after its
// first sample; returns the first-sample times on the line.
std::vector<double> line(CaptureTimeline& timeline, const std::vector<double>& reported) {
  std::vector<double> placed;
  for (const double at : reported) {
    placed.push_back(timeline.place(at, at + 30.0, k20ms_samples).firstSample_ms);
  }
  return placed;
}

TEST(CaptureTimeline, FollowsTheSamplesAndLeansTowardsJitteryTimes) {
  CaptureTimeline timeline(3200.0);
  // Jitter of a few ms around a steady 20 ms step stays within a fraction of a millisecond of
  // the samples' own count.
  const std::vector<double> placed =
      line(timeline, {0.0, 24.0, 37.0, 63.0, 78.0, 104.0, 116.0, 143.0, 157.0, 182.0});
  for (std::size_t i = 1; i < placed.size(); ++i) {
    EXPECT_NEAR(placed[i] - placed[i - 1], 20.0, 1.0) << i;
  }
  // A steady offset (the device clock running apart) is followed within about half a second.
  std::vector<double> late;
  for (int i = 10; i < 60; ++i)
    late.push_back(i * 20.0 + 15.0);
  const std::vector<double> followed = line(timeline, late);
  EXPECT_NEAR(followed.back(), late.back(), 1.0);
}

TEST(CaptureTimeline, AHoleIsAJumpAndTimesBehindTheLineOnlySlowItDown) {
  CaptureTimeline timeline(3200.0);
  line(timeline, {0.0, 20.0, 40.0});
  const auto hole = timeline.place(500.0, 530.0, k20ms_samples);
  EXPECT_TRUE(hole.jumped);
  EXPECT_EQ(hole.firstSample_ms, 500.0);
  const auto behind = timeline.place(300.0, 560.0, k20ms_samples);
  EXPECT_FALSE(behind.jumped);
  EXPECT_FALSE(behind.stale);
  EXPECT_EQ(behind.firstSample_ms, 517.5);  // 40 ms of the error, followed by 1/16
  // A new run (resume) starts at its own time but never below the line's last time.
  timeline.newRun();
  EXPECT_EQ(timeline.place(100.0, 600.0, k20ms_samples).firstSample_ms, 517.5);
  timeline.newCapture();
  EXPECT_EQ(timeline.place(100.0, 130.0, k20ms_samples).firstSample_ms, 100.0);
}

TEST(CaptureTimeline, CatchUpAfterAStallIsStale) {
  // After 8 s without audio the server hands over what it held: chunks captured seconds ago
  // are stale, and so is a burst that would run the line ahead of its own arrival.
  CaptureTimeline old(3200.0);
  line(old, {0.0, 20.0});
  EXPECT_TRUE(old.place(40.0, 8000.0, k20ms_samples).stale);
  EXPECT_FALSE(old.place(7980.0, 8000.0, k20ms_samples).stale);

  CaptureTimeline burst(3200.0);
  line(burst, {0.0, 20.0});
  const auto resumed = burst.place(8000.0, 8030.0, k20ms_samples);
  EXPECT_FALSE(resumed.stale);
  int stale = 0;
  // 100 chunks (2 s of audio) arrive within 100 ms, each claiming to be fresh.
  for (int i = 0; i < 100; ++i) {
    const double arrival = 8030.0 + i;
    stale += burst.place(arrival - 30.0, arrival, k20ms_samples).stale ? 1 : 0;
  }
  EXPECT_GE(stale, 85);
  // Afterwards audio in real time goes on from where the line stood.
  const auto after = burst.place(8200.0, 8230.0, k20ms_samples);
  EXPECT_FALSE(after.stale);
}

TEST(CaptureTimeline, WithoutPlatformTimesChunksFollowOnAndAreNeverStale) {
  CaptureTimeline timeline(640.0);
  EXPECT_EQ(timeline.place(std::nullopt, 1000.0, k20ms_samples).firstSample_ms, 980.0);
  for (int i = 1; i < 50; ++i) {
    const auto placement = timeline.place(std::nullopt, 1000.0, k20ms_samples);
    EXPECT_FALSE(placement.stale);
    EXPECT_EQ(placement.firstSample_ms, 980.0 + 20.0 * i);
  }
}

}  // namespace
}  // namespace nimbel
