/*
 * Feeds synthesised sine waves to PCM16Normalizer and measures the 16 kHz mono int16 result.
 * signalBuffer() computes a range of frames from their absolute position, convertInChunks() passes
 * consecutive ranges to one normalizer and decodes its bytes, and fitSine() reads level and
 * residual from the samples. With these the tests check level and distortion, independence from
 * buffer sizes, and channel choice; others check which sources are refused, calls that yield
 * nothing, and the output capacity.
 */
#include "audio/pcm16_normalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace nimbel {
namespace {

// Amplitude is a fraction of full scale: 0.5 becomes 16384 in int16.
struct Tone {
  double frequency_hz;
  double amplitude;
};

template <typename T>
void storeScaled(std::byte* plane, std::size_t index, double value) {
  T sample;
  if constexpr (std::is_integral_v<T>) {
    // The minimum is converted to double before the sign changes, since negating it as a 32-bit
    // int would overflow. For int16 the scale is 32768, so -1.0 maps to -32768 while +1.0 would
    // give 32768 and is clamped to 32767. Floating-point samples are stored unscaled and
    // unclamped.
    constexpr double kFullScale = -double{std::numeric_limits<T>::min()};
    sample = static_cast<T>(std::clamp(std::lrint(value * kFullScale),
                                       long{std::numeric_limits<T>::min()},
                                       long{std::numeric_limits<T>::max()}));
  } else {
    sample = static_cast<T>(value);
  }
  std::memcpy(plane + index * sizeof(T), &sample, sizeof(T));
}

// Frames [start, start + frames) of a signal whose channel c is the sum of tones[c] (or of
// tones[0] when there is only one list), in any sample type and layout.
std::unique_ptr<PCMBuffer> signalBuffer(const AudioFormat& format, std::uint64_t start,
                                        std::uint32_t frames,
                                        const std::vector<std::vector<Tone>>& tones) {
  // Capacity stays at one frame or more even when no frames are wanted; the frame length then
  // carries the true count, 0 included.
  auto buffer = PCMBuffer::create(format, std::max(frames, 1u));
  buffer->setFrameLength(frames);
  for (std::uint32_t c = 0; c < format.channelCount; ++c) {
    const std::vector<Tone>& channelTones = tones[tones.size() == 1 ? 0 : c];
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Time comes from the absolute frame number, so a buffer starting at frame 4096 continues
      // the previous one without a phase jump. Comparing different chunkings depends on this.
      const double t = static_cast<double>(start + i) / format.sampleRateHz;
      double value = 0;
      for (const Tone& tone : channelTones) {
        value += tone.amplitude * std::sin(2 * M_PI * tone.frequency_hz * t);
      }
      std::byte* plane = buffer->plane(format.interleaved ? 0 : c);
      // Interleaved samples share plane 0: frame 3 of channel 1 in stereo lands at index 3 * 2 + 1
      // = 7. Planar ones use plane c at index i.
      const std::size_t index = format.interleaved ? std::size_t{i} * format.channelCount + c : i;
      switch (format.sampleFormat) {
        case SampleFormat::kInt16:
          storeScaled<std::int16_t>(plane, index, value);
          break;
        case SampleFormat::kInt32:
          storeScaled<std::int32_t>(plane, index, value);
          break;
        case SampleFormat::kFloat32:
          storeScaled<float>(plane, index, value);
          break;
        case SampleFormat::kFloat64:
          storeScaled<double>(plane, index, value);
          break;
      }
    }
  }
  return buffer;
}

// Converts `seconds` of the signal in chunks of `chunk_frames`; returns the int16 samples.
std::vector<std::int16_t> convertInChunks(PCM16Normalizer& normalizer, const AudioFormat& format,
                                          double seconds, const std::vector<std::uint32_t>& chunks,
                                          const std::vector<std::vector<Tone>>& tones) {
  std::vector<std::int16_t> samples;
  const auto total = static_cast<std::uint64_t>(seconds * format.sampleRateHz);
  std::uint64_t at = 0;
  // Chunk sizes are used in rotation and the last is cut to what remains: 24000 frames in chunks
  // of 4096 give five full chunks and one of 3520. The list must not be empty, and a list of zeros
  // would loop forever.
  for (std::size_t n = 0; at < total; ++n) {
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(chunks[n % chunks.size()], total - at));
    auto buffer = signalBuffer(format, at, frames, tones);
    at += frames;
    // No result is acceptable here, as the resampler may be holding the frames back; a result that
    // is present must contain whole samples. Nothing drains the resampler at the end, so the
    // output can fall short of the exact ratio.
    if (std::optional<ByteBuffer> bytes = normalizer.convert(*buffer)) {
      EXPECT_FALSE(bytes->empty());
      EXPECT_EQ(bytes->size() % 2, 0u);
      for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
        // Low byte first: 0x34, 0x12 gives 0x1234, and 0x00, 0xC0 gives -16384 after the cast.
        samples.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
      }
    }
  }
  return samples;
}

// Least-squares fit of a sine at `frequency_hz` to 16 kHz samples from `from` on: its
// amplitude, and the RMS of what is left (other frequencies, noise, distortion).
struct SineFit {
  double amplitude;
  double residual;
};
// Fits a * sin + b * cos, so the amplitude hypot(a, b) does not depend on the phase and a delay in
// the resampler does not disturb it. There must be more than `from` samples, or the sums are empty
// and the divisions give no usable number.
SineFit fitSine(const std::vector<std::int16_t>& samples, double frequency_hz, std::size_t from) {
  const auto phase = [&](std::size_t i) {
    return 2 * M_PI * frequency_hz * static_cast<double>(i) / 16000;
  };
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    const double s = std::sin(phase(i)), c = std::cos(phase(i)), y = samples[i] / 32768.0;
    ss += s * s, cc += c * c, sc += s * c, ys += y * s, yc += y * c;
  }
  // Solves the two normal equations by Cramer's rule. Over 7200 samples of 1000 Hz, which are 450
  // full periods, ss and cc are 3600 and sc is 0, so a is simply ys / 3600.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double left = 0;
  for (std::size_t i = from; i < samples.size(); ++i) {
    left += std::pow(samples[i] / 32768.0 - a * std::sin(phase(i)) - b * std::cos(phase(i)), 2);
  }
  return {std::hypot(a, b), std::sqrt(left / static_cast<double>(samples.size() - from))};
}

// For amplitudes, hence 20 and not 10: a ratio of 0.5 is about -6 dB. A ratio of 0 gives minus
// infinity, which still passes an upper limit.
double dB(double ratio) {
  return 20 * std::log10(ratio);
}

constexpr std::size_t kSettled = 800;  // skip the first 50 ms of output

TEST(PCM16Normalizer, EverySourceFormatGivesTheToneAtItsLevel) {
  struct Case {
    const char* name;
    AudioFormat format;
  };
  const std::vector<Case> cases = {
      {"16 kHz mono int16", {SampleFormat::kInt16, 16000, 1, false}},
      {"8 kHz mono float64", {SampleFormat::kFloat64, 8000, 1, false}},
      {"22.05 kHz mono float32", {SampleFormat::kFloat32, 22050, 1, false}},
      {"32 kHz 4 ch interleaved int32", {SampleFormat::kInt32, 32000, 4, true}},
      {"44.1 kHz stereo interleaved int16", {SampleFormat::kInt16, 44100, 2, true}},
      {"48 kHz stereo float32", {SampleFormat::kFloat32, 48000, 2, false}},
      {"48 kHz stereo int32", {SampleFormat::kInt32, 48000, 2, false}},
      {"96 kHz 6 ch interleaved float32", {SampleFormat::kFloat32, 96000, 6, true}},
      {"192 kHz 8 ch interleaved float64", {SampleFormat::kFloat64, 192000, 8, true}},
  };
  // The single tone list goes to every channel, so averaging the channels leaves the level at 0.5.
  // 1000 Hz also lies well below half of the lowest source rate, 8 kHz.
  const Tone tone{1000, 0.5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto normalizer = PCM16Normalizer::create(c.format, std::nullopt);
    ASSERT_NE(normalizer, nullptr);
    EXPECT_EQ(normalizer->outputFormat(), (AudioFormat{SampleFormat::kInt16, 16000, 1, false}));
    const auto samples = convertInChunks(*normalizer, c.format, 0.5, {4096}, {{tone}});
    // Half a second in; no more than 10 ms held back by the resampler.
    EXPECT_LE(samples.size(), 8000u);
    EXPECT_GE(samples.size(), 8000u - 160);
    const SineFit fit = fitSine(samples, tone.frequency_hz, kSettled);
    // 0.05 dB is about 0.6 %, so the fitted amplitude must lie between roughly 0.497 and 0.503.
    EXPECT_NEAR(dB(fit.amplitude / tone.amplitude), 0.0, 0.05);
    // 16-bit rounding alone leaves about -95 dB here.
    EXPECT_LT(dB(fit.residual / fit.amplitude), -85.0);
  }
}

// Upsampling too: there the resampler holds back more output than a small buffer's share, and
// a small buffer after a larger one must still be taken, not skipped.
TEST(PCM16Normalizer, BuffersOfAnySizeConvertAsOneContinuousSignal) {
  struct Case {
    AudioFormat format;
    std::vector<std::vector<Tone>> tones;
    std::vector<std::uint32_t> chunks;
  };
  // The highest tone must stay below half of both the source and the output rate. 6100 Hz fits
  // under 8000 Hz, but 8 kHz sources need the narrow set, whose 3100 Hz is under 4000 Hz.
  const std::vector<std::vector<Tone>> wide = {{{440, 0.3}, {2500, 0.2}, {6100, 0.1}}};
  const std::vector<std::vector<Tone>> narrow = {{{440, 0.3}, {1900, 0.2}, {3100, 0.1}}};
  const std::vector<std::uint32_t> mixed = {1, 7, 441, 4096, 13, 960, 2, 1024, 333};
  const std::vector<std::uint32_t> smallAfterLarger = {80, 2, 160, 1, 320, 3, 480, 1};
  const std::vector<Case> cases = {
      {{SampleFormat::kFloat32, 48000, 2, false}, wide, mixed},
      {{SampleFormat::kInt16, 44100, 2, true}, wide, mixed},
      {{SampleFormat::kFloat32, 8000, 1, false}, narrow, mixed},
      {{SampleFormat::kFloat32, 8000, 1, false}, narrow, smallAfterLarger},
      {{SampleFormat::kInt16, 11025, 2, true}, narrow, mixed},
  };
  for (const auto& [format, tones, chunks] : cases) {
    SCOPED_TRACE(::testing::Message() << format.sampleRateHz << " Hz, chunks from " << chunks[0]);
    // Two instances, because a normalizer carries resampler state from call to call. The
    // 48000-frame chunk covers the full second at all these rates, so the reference is converted
    // in a single call.
    auto whole = PCM16Normalizer::create(format, std::nullopt);
    auto pieces = PCM16Normalizer::create(format, std::nullopt);
    const auto expected = convertInChunks(*whole, format, 1.0, {48000}, tones);
    const auto got = convertInChunks(*pieces, format, 1.0, chunks, tones);
    ASSERT_EQ(got.size(), expected.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Sample by sample, so a frame lost or repeated at a buffer boundary would show up as a
      // large difference; one step is allowed for rounding.
      worst = std::max(worst, std::abs(got[i] - expected[i]));
    }
    EXPECT_LE(worst, 1) << "largest difference in least significant bits";
  }
}

TEST(PCM16Normalizer, InputChannelMustBeAChannelOfTheSource) {
  const AudioFormat stereo{SampleFormat::kFloat32, 48000, 2, false};
  const AudioFormat mono{SampleFormat::kFloat32, 48000, 1, false};
  struct Case {
    AudioFormat format;
    std::optional<std::int64_t> inputChannel;
    bool created;
  };
  // Channels count from 0. The value 1 << 32 would become 0, a valid channel, if it were narrowed
  // to 32 bits before the range check. The last row has a rate of 0 and is refused even with no
  // channel chosen.
  const std::vector<Case> cases = {
      {stereo, std::nullopt, true},
      {stereo, 0, true},
      {stereo, 1, true},
      {stereo, 2, false},
      {stereo, -1, false},
      {mono, 0, true},
      {mono, 1, false},
      {mono, std::int64_t{1} << 32, false},
      {AudioFormat{SampleFormat::kFloat32, 0, 2, false}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PCM16Normalizer::create(c.format, c.inputChannel) != nullptr, c.created)
        << c.format.channelCount << " channels at " << c.format.sampleRateHz << " Hz, channel "
        << (c.inputChannel ? std::to_string(*c.inputChannel) : "absent");
  }
}

// Outside this range the resampler's own setup writes past its buffers (a few hundred hertz) or
// never returns (1 Hz, 1e15 Hz); such a source is refused instead of reaching it.
TEST(PCM16Normalizer, SourceRatesOutsideTheResamplersRangeAreRefused) {
  struct Case {
    double rate_hz;
    bool created;
  };
  // Both limits are inclusive: 1000 and 1e6 are accepted, 999.5 and 1000001 are not.
  const std::vector<Case> cases = {
      {1000, true},     {8000, true},  {768000, true},   {1e6, true},
      {999.5, false},   {200, false},  {1, false},       {1e-300, false},
      {1000001, false}, {1e15, false}, {8.9e194, false},
  };
  for (const SampleFormat sampleFormat : {SampleFormat::kInt16, SampleFormat::kFloat32}) {
    for (const auto& c : cases) {
      const AudioFormat format{sampleFormat, c.rate_hz, 2, false};
      EXPECT_EQ(PCM16Normalizer::create(format, std::nullopt) != nullptr, c.created)
          << c.rate_hz << " Hz";
    }
  }
}

TEST(PCM16Normalizer, AChosenChannelIsTheOnlyOneHeardOtherwiseChannelsAreAveraged) {
  const AudioFormat stereo{SampleFormat::kFloat32, 48000, 2, false};
  const Tone left{1000, 0.5};
  const Tone right{3000, 0.25};
  struct Case {
    std::optional<std::int64_t> inputChannel;
    double left_amplitude;
    double right_amplitude;
  };
  // Each channel has its own frequency, so a fit at that frequency tells how much of the channel
  // got through. Averaging halves both: 0.5 becomes 0.25 and 0.25 becomes 0.125.
  for (const Case& c : {Case{std::nullopt, 0.25, 0.125}, Case{0, 0.5, 0}, Case{1, 0, 0.25}}) {
    auto normalizer = PCM16Normalizer::create(stereo, c.inputChannel);
    const auto samples = convertInChunks(*normalizer, stereo, 0.5, {960}, {{left}, {right}});
    EXPECT_NEAR(fitSine(samples, left.frequency_hz, kSettled).amplitude, c.left_amplitude, 1e-3);
    EXPECT_NEAR(fitSine(samples, right.frequency_hz, kSettled).amplitude, c.right_amplitude, 1e-3);
  }
}

TEST(PCM16Normalizer, CallsThatProduceNothingGiveNoResultAndLaterCallsStillWork) {
  const AudioFormat format{SampleFormat::kFloat32, 48000, 1, false};
  const std::vector<std::vector<Tone>> tone = {{{1000, 0.5}}};
  struct Case {
    const char* name;
    std::unique_ptr<PCMBuffer> buffer;
  };
  // Filled with push_back because a Case owns a unique_ptr and cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({"no frames", signalBuffer(format, 0, 0, tone)});
  cases.push_back({"two frames, held by the resampler", signalBuffer(format, 0, 2, tone)});
  cases.push_back(
      {"another format", signalBuffer({SampleFormat::kInt16, 48000, 1, false}, 0, 4096, tone)});
  cases.push_back(
      {"a rate of 0", signalBuffer({SampleFormat::kFloat32, 0, 1, false}, 0, 4096, tone)});
  // One normalizer takes all the cases in turn, so the last conversion also shows that the refused
  // buffers left it working.
  auto normalizer = PCM16Normalizer::create(format, std::nullopt);
  for (const auto& c : cases) {
    EXPECT_EQ(normalizer->convert(*c.buffer), std::nullopt) << c.name;
  }
  // Starts at frame 2, following on from the two frames already held.
  const std::optional<ByteBuffer> bytes = normalizer->convert(*signalBuffer(format, 2, 4096, tone));
  ASSERT_TRUE(bytes);
  // 4098 frames at 48 kHz make 1366 at 16 kHz, two bytes each; the limit of 1300 leaves room for
  // what the resampler keeps.
  EXPECT_GT(bytes->size(), 2u * 1300);
}

TEST(PCM16Normalizer, OutputCapacityIsTheRatioRoundedUpPlus64Frames) {
  struct Case {
    double rate_hz;
    std::uint32_t frames;
    std::optional<std::uint32_t> capacity;
  };
  // 4096 frames at 48 kHz are 1365.3 at 16 kHz, rounded up to 1366, plus 64 is 1430. No frames
  // still give 64. A rate of 0 or less has no capacity, and neither has 1e-3 Hz, where the result
  // of about 6.5e10 does not fit in 32 bits.
  const std::vector<Case> cases = {
      {48000, 4096, 1430},          {48000, 960, 384},    {16000, 1600, 1664},
      {44100, 4096, 1551},          {8000, 1, 66},        {48000, 0, 64},
      {0, 4096, std::nullopt},      {0, 0, std::nullopt}, {1e-3, 4096, std::nullopt},
      {-48000, 4096, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PCM16Normalizer::outputCapacity_frames(c.rate_hz, c.frames), c.capacity)
        << c.frames << " frames at " << c.rate_hz << " Hz";
  }
}

}  // namespace
}  // namespace nimbel
