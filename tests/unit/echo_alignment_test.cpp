#include "platform/echo_alignment.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbel {
namespace {

// Microphone at 16 kHz, far end at 24 kHz, as the voice engine runs them: 20 ms of microphone
// is 320 frames, 10 ms of far end 240.
constexpr std::uint32_t kNear_hz = 16000;
constexpr std::uint32_t kFar_hz = 24000;

// What the playback and record streams reported, in the order their callbacks ran.
struct Event {
  enum Kind { kWrite, kRecord, kUnderflow, kStarted, kReset } kind;
  std::size_t frames = 0;
  float value = 0;  // every sample of a write
};
Event write(std::size_t frames, float value) {
  return {Event::kWrite, frames, value};
}
Event record(std::size_t frames) {
  return {Event::kRecord, frames, 0};
}
const Event kUnderflow{Event::kUnderflow};
const Event kStarted{Event::kStarted};
const Event kReset{Event::kReset};

// The far end as runs of (sample value, frame count), collected after every event as the
// engine feeds it.
std::vector<std::pair<float, std::size_t>> farEndOf(const std::vector<Event>& events,
                                                    EchoAlignment& alignment) {
  std::vector<std::pair<float, std::size_t>> runs;
  for (const Event& event : events) {
    switch (event.kind) {
      case Event::kWrite: {
        const std::vector<float> samples(event.frames, event.value);
        alignment.written(samples.data(), samples.size());
        break;
      }
      case Event::kRecord:
        alignment.recorded(event.frames);
        break;
      case Event::kUnderflow:
        alignment.underflow();
        break;
      case Event::kStarted:
        alignment.started();
        break;
      case Event::kReset:
        alignment.reset();
        break;
    }
    for (const float sample : alignment.farEnd()) {
      if (runs.empty() || runs.back().first != sample) {
        runs.emplace_back(sample, 0);
      }
      ++runs.back().second;
    }
    alignment.farEnd().clear();
  }
  return runs;
}

struct TraceCase {
  std::string name;
  std::vector<Event> events;
  std::vector<std::pair<float, std::size_t>> farEnd;
  std::size_t held_frames;
};

class EchoAlignmentTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(EchoAlignmentTrace, FarEndFollowsWhatWasPlayed) {
  EchoAlignment alignment(kNear_hz, kFar_hz);
  EXPECT_EQ(farEndOf(GetParam().events, alignment), GetParam().farEnd);
  EXPECT_EQ(alignment.held_frames(), GetParam().held_frames);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EchoAlignmentTrace,
    ::testing::Values(
        // Start of playback: the server fills its buffer before it plays, which is not a gap.
        TraceCase{"StartUp",
                  {write(960, 1), kUnderflow, record(320), write(240, 2), kStarted, record(320),
                   write(240, 3)},
                  {{1, 960}, {2, 240}, {3, 240}},
                  0},
        // Idle playback is written as silence and passes like speech.
        TraceCase{"IdleBetweenResponses",
                  {kStarted, write(480, 1), write(480, 0), record(640), write(480, 2)},
                  {{1, 480}, {0, 480}, {2, 480}},
                  0},
        // The writer was late: the server played 60 ms of silence (three 20 ms fragments
        // recorded meanwhile) before the audio written after the underflow.
        TraceCase{"Underrun",
                  {kStarted, write(480, 1), kUnderflow, record(320), record(320), write(960, 2),
                   record(320), kStarted, write(240, 3)},
                  {{1, 480}, {0, 1440}, {2, 960}, {3, 240}},
                  0},
        // A second notice while the first gap lasts changes nothing; the next gap counts anew.
        TraceCase{"TwoUnderruns",
                  {kStarted, write(240, 1), kUnderflow, record(320), kUnderflow, record(320),
                   kStarted, write(240, 2), kUnderflow, record(160), kStarted, write(240, 3)},
                  {{1, 240}, {0, 960}, {2, 240}, {0, 240}, {3, 240}},
                  0},
        // A stream that never starts again (corked, killed) holds at most a second.
        TraceCase{"GapWithoutEndReleasesHeldAudio",
                  {kStarted, write(240, 1), kUnderflow, write(480, 2), record(16000), record(1)},
                  {{1, 240}, {2, 480}},
                  0},
        TraceCase{"HeldAudioIsBounded",
                  {kStarted, kUnderflow, write(24000, 2), write(1, 3)},
                  {{2, 24000}, {3, 1}},
                  0},
        // A new or flushed stream: what was held is gone and its next start is a first start.
        TraceCase{"ResetForgetsTheGap",
                  {kStarted, kUnderflow, write(480, 2), record(320), kReset, kStarted,
                   write(240, 3), kUnderflow, record(320), kStarted},
                  {{3, 240}, {0, 480}},
                  0},
        // Audio written while the gap is being measured waits for its end.
        TraceCase{"HeldUntilStarted", {kStarted, kUnderflow, record(320), write(480, 2)}, {}, 480}),
    [](const auto& info) { return info.param.name; });

// The streams' latencies start with a transient of hundreds of ms; the delay reported to the
// canceller stays within its filter from the first chunk, and follows small latencies.
TEST(EchoAlignmentDelay, ReportedDelayIsBounded) {
  struct Case {
    std::uint64_t record_us, playback_us;
    int expected_ms;
  } cases[] = {
      {0, 0, 0},       {12000, 18000, 30},   {20000, 30000, 50},   {25000, 40000, 50},
      {150000, 0, 50}, {300000, 195000, 50}, {470000, 200000, 50}, {5000000, 5000000, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EchoAlignment::reportedDelay_ms(c.record_us, c.playback_us), c.expected_ms)
        << c.record_us << " + " << c.playback_us << " us";
  }
}

}  // namespace
}  // namespace nimbel
