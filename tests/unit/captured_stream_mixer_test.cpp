#include "platform/pulse/captured_stream_mixer.h"

#include <gtest/gtest.h>

namespace nimbel::pulse {
namespace {

std::vector<float> filled(std::size_t count, float value) {
  return std::vector<float>(count, value);
}

TEST(CapturedStreamMixer, OneStreamPassesThroughAsItComes) {
  CapturedStreamMixer mixer(1, 1600);
  const auto samples = filled(320, 0.25f);
  mixer.deliver(7, samples.data(), samples.size());
  EXPECT_EQ(mixer.take(), samples);
  EXPECT_TRUE(mixer.take().empty());
}

TEST(CapturedStreamMixer, StreamsAreSummedFrameByFrameAsFarAsAllHaveDelivered) {
  CapturedStreamMixer mixer(2, 1600);
  mixer.add(1);
  mixer.add(2);
  const auto a = filled(640, 0.25f);  // 320 stereo frames
  const auto b = filled(200, 0.5f);   // 100 stereo frames
  mixer.deliver(1, a.data(), a.size());
  EXPECT_TRUE(mixer.take().empty()) << "stream 2 has delivered nothing yet";
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take(), filled(200, 0.75f));
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take(), filled(200, 0.75f)) << "stream 1's earlier samples were kept";
}

TEST(CapturedStreamMixer, AStalledStreamHoldsTheOthersBackNoFurtherThanTheSkew) {
  CapturedStreamMixer mixer(1, 100);
  mixer.add(1);
  mixer.add(2);  // delivers nothing: a paused tab
  const auto a = filled(250, 0.5f);
  mixer.deliver(1, a.data(), a.size());
  EXPECT_EQ(mixer.take(), filled(150, 0.5f)) << "all but the last 100 frames go out alone";
  // The stalled stream comes back: its samples line up with what stream 1 still holds.
  const auto b = filled(100, 0.25f);
  mixer.deliver(2, b.data(), b.size());
  EXPECT_EQ(mixer.take(), filled(100, 0.75f));
}

TEST(CapturedStreamMixer, ARemovedStreamNoLongerHoldsTheMixAndAHoleIsSilence) {
  CapturedStreamMixer mixer(1, 1600);
  mixer.add(1);
  mixer.add(2);
  const auto a = filled(50, 0.5f);
  mixer.deliver(1, a.data(), a.size());
  mixer.deliver(2, nullptr, 20);
  EXPECT_EQ(mixer.take(), filled(20, 0.5f));
  mixer.remove(2);
  EXPECT_EQ(mixer.take(), filled(30, 0.5f));
  mixer.remove(1);
  EXPECT_TRUE(mixer.empty());
}

}  // namespace
}  // namespace nimbel::pulse
