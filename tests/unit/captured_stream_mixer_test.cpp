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

// The mix is stamped by when its audio was captured: by the stream furthest ahead, whose
// audio fills it (a stream behind it adds silence), and each take goes on where the last ended.
TEST(CapturedStreamMixer, TheMixCarriesTheCaptureTimeOfTheStreamFurthestAhead) {
  constexpr std::uint64_t kMs = 1000000;
  CapturedStreamMixer mixer(1, 1600, 16000);  // 16 frames a millisecond
  const auto a = filled(320, 0.25f);
  mixer.deliver(1, a.data(), a.size(), 1000 * kMs);
  mixer.deliver(2, a.data(), 160, 1005 * kMs);
  mixer.deliver(2, nullptr, 160);  // a hole without a time keeps the stream's line
  const CapturedStreamMixer::Mixed first = mixer.take();
  EXPECT_EQ(first.samples.size(), 320u);
  EXPECT_EQ(first.firstCaptured_ns, 1000 * kMs);
  mixer.deliver(1, a.data(), 160);  // no time: the stream's own line goes on from the last
  mixer.deliver(2, a.data(), 480, 1021 * kMs);
  const CapturedStreamMixer::Mixed second = mixer.take();
  EXPECT_EQ(second.samples.size(), 160u);
  EXPECT_EQ(second.firstCaptured_ns, 1021 * kMs) << "stream 2 is ahead now";
  EXPECT_FALSE(mixer.take().firstCaptured_ns) << "nothing to hand out";
  CapturedStreamMixer untimed(1, 1600, 16000);
  untimed.deliver(1, a.data(), a.size());
  EXPECT_FALSE(untimed.take().firstCaptured_ns);
}

}  // namespace
}  // namespace nimbel::pulse
