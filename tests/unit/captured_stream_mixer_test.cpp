#include "platform/pulse/captured_stream_mixer.h"

#include <gtest/gtest.h>

namespace nimbel::pulse {
namespace {

std::vector<float> filled(std::size_t count, float value) {
  return std::vector<float>(count, value);
}

TEST(CapturedStreamMixer, OneStreamPassesThroughAsItComes) {
  CapturedStreamMixer mixer(1, 1600, 16000);
  const auto samples = filled(320, 0.25f);
  mixer.deliver(7, samples.data(), samples.size());
  EXPECT_EQ(mixer.take().samples, samples);
  EXPECT_TRUE(mixer.take().samples.empty());
}

TEST(CapturedStreamMixer, StreamsAreSummedFrameByFrameAsFarAsAllHaveDelivered) {
  CapturedStreamMixer mixer(2, 1600, 16000);
  mixer.add(1);
  mixer.add(2);
  const auto a = filled(640, 0.25f);  // 320 stereo frames
  const auto b = filled(200, 0.5f);   // 100 stereo frames
  mixer.deliver(1, a.data(), a.size());
  EXPECT_TRUE(mixer.take().samples.empty()) << "stream 2 has delivered nothing yet";
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take().samples, filled(200, 0.75f));
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take().samples, filled(200, 0.75f)) << "stream 1's earlier samples were kept";
}

TEST(CapturedStreamMixer, AStalledStreamHoldsTheOthersBackNoFurtherThanTheSkew) {
  CapturedStreamMixer mixer(1, 100, 16000);
  mixer.add(1);
  mixer.add(2);  // delivers nothing: a paused tab
  const auto a = filled(250, 0.5f);
  mixer.deliver(1, a.data(), a.size());
  EXPECT_EQ(mixer.take().samples, filled(150, 0.5f)) << "all but the last 100 frames go out alone";
  // The stalled stream comes back: its samples line up with what stream 1 still holds.
  const auto b = filled(100, 0.25f);
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take().samples, filled(100, 0.75f));
}

TEST(CapturedStreamMixer, ARemovedStreamNoLongerHoldsTheMixAndAHoleIsSilence) {
  CapturedStreamMixer mixer(1, 1600, 16000);
  mixer.add(1);
  mixer.add(2);
  const auto a = filled(50, 0.5f);
  mixer.deliver(1, a.data(), a.size());
  mixer.deliver(2, nullptr, 20);
  EXPECT_EQ(mixer.take().samples, filled(20, 0.5f));
  mixer.remove(2);
  EXPECT_EQ(mixer.take().samples, filled(30, 0.5f));
  mixer.remove(1);
  EXPECT_TRUE(mixer.empty());
}

// Two monitors hear one click at 1010 ms and another at 1040 ms. Their reads neither begin
// nor arrive together, yet each click stands once in the mix, at its capture time: the mix
// is stamped by when its audio was captured, on the line of one stream.
TEST(CapturedStreamMixer, StreamsAreMixedByWhenTheyWereCapturedNotByWhenTheyArrived) {
  constexpr std::uint64_t kMs = 1000000;
  constexpr std::size_t kFramesPerMs = 16;
  CapturedStreamMixer mixer(1, 1600, 16000);
  const auto clickAt = [](std::size_t frames, std::size_t click) {
    std::vector<float> samples(frames, 0.0f);
    samples[click] = 0.5f;
    return samples;
  };
  const auto doubled = [](std::vector<float> samples) {
    for (float& sample : samples) {
      sample *= 2.0f;
    }
    return samples;
  };
  const auto a = clickAt(320, 10 * kFramesPerMs);  // from 1000 ms
  const auto b = clickAt(480, 20 * kFramesPerMs);  // from 990 ms: began earlier
  mixer.deliver(1, a.data(), a.size(), 1000 * kMs);
  mixer.deliver(2, b.data(), b.size(), 990 * kMs);
  const CapturedStreamMixer::Mixed first = mixer.take();
  EXPECT_EQ(first.firstCaptured_ns, 1000 * kMs);
  EXPECT_EQ(first.samples, doubled(clickAt(320, 10 * kFramesPerMs)));

  const auto c = clickAt(640, 20 * kFramesPerMs);  // from 1020 ms
  const auto d = clickAt(320, 0);                  // from 1040 ms: a gap in its reads
  mixer.deliver(1, c.data(), c.size(), 1020 * kMs);
  mixer.deliver(2, d.data(), d.size(), 1040 * kMs);
  const CapturedStreamMixer::Mixed second = mixer.take();
  EXPECT_EQ(second.firstCaptured_ns, 1020 * kMs);
  EXPECT_EQ(second.samples, doubled(clickAt(640, 20 * kFramesPerMs)));
  EXPECT_FALSE(mixer.take().firstCaptured_ns) << "nothing to hand out";

  mixer.deliver(2, a.data(), a.size(), 1065 * kMs);
  mixer.remove(1);
  EXPECT_EQ(mixer.take().firstCaptured_ns, 1065 * kMs) << "stream 1 left: stream 2's line";

  CapturedStreamMixer untimed(1, 1600, 16000);
  untimed.deliver(1, a.data(), a.size());
  EXPECT_FALSE(untimed.take().firstCaptured_ns);
}

}  // namespace
}  // namespace nimbel::pulse
