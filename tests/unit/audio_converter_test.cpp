/*
 * Checks how the audio converter accepts formats, mixes or picks channels, rounds samples and
 * carries input from one run to the next. The tests build float buffers, hand them over through a
 * scripted input block and read the result from the output's first plane. A converter keeps its
 * resampler history and unread input between runs, so the order of calls on one converter matters,
 * and cases that must not affect each other create their own. Equal rates are used where exact
 * samples are compared, and 44.1 or 48 kHz input where resampling is the point. The last test
 * changes the process environment instead of converting audio.
 */
#include "audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace nimbel {
namespace {

AudioFormat format(SampleFormat type, double rate_hz, std::uint32_t channels,
                   bool interleaved = false) {
  return AudioFormat{type, rate_hz, channels, interleaved};
}

// A non-interleaved float buffer holding `channels[c]` as channel c.
std::unique_ptr<PCMBuffer> floatBuffer(double rate_hz,
                                       const std::vector<std::vector<float>>& channels) {
  // The first channel sets the frame count, so there must be at least one channel and none may be
  // longer than the first, or the copy would run past its plane.
  const auto frames = static_cast<std::uint32_t>(channels[0].size());
  auto buffer = PCMBuffer::create(
      format(SampleFormat::kFloat32, rate_hz, static_cast<std::uint32_t>(channels.size())), frames);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
  }
  // The count given at creation is only room; the length tells a reader how many frames hold data.
  buffer->setFrameLength(frames);
  return buffer;
}

// The phase is computed from the index in double precision, not summed up, so a long signal
// doesn't drift and its slices join without a jump.
std::vector<float> sine(double frequency_hz, double rate_hz, std::size_t frames, float amplitude) {
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * frequency_hz * i / rate_hz));
  }
  return samples;
}

// T has to match the buffer's sample type, as nothing here checks it. Only plane 0 is read, which
// is all of a mono output.
template <typename T>
std::vector<T> samplesOf(const PCMBuffer& buffer) {
  std::vector<T> samples(buffer.frameLength());
  std::memcpy(samples.data(), buffer.plane(0), samples.size() * sizeof(T));
  return samples;
}

// An input block that hands over `buffers` one per call, then answers "no data now".
struct ScriptedInput {
  // The buffers are borrowed, so they have to outlive every run that uses the block.
  std::vector<const PCMBuffer*> buffers;
  // The call that finds no buffer left is counted too: two buffers and a run to the end make 3.
  int calls = 0;
  AudioConverter::InputBlock block() {
    // The block points back to this object, which therefore has to stay in place while the block
    // is in use. The requested frame count is ignored and each buffer is handed over whole.
    return [this](std::uint32_t, ConverterInputStatus& status) -> const PCMBuffer* {
      const auto index = static_cast<std::size_t>(calls++);
      if (index >= buffers.size()) {
        status = ConverterInputStatus::kNoDataNow;
        return nullptr;
      }
      status = ConverterInputStatus::kHaveData;
      return buffers[index];
    };
  }
};

const AudioFormat kMonoFloat16k = format(SampleFormat::kFloat32, 16000, 1);

TEST(AudioConverter, CreatesOnlyForAPairItCanConvert) {
  struct Case {
    const char* name;
    AudioFormat input;
    AudioFormat output;
    bool created;
  };
  // Rate limits apply only when resampling is needed: 200 Hz to 16 kHz is refused, 200 Hz to 200
  // Hz is accepted. NaN has its own case because it compares false with every number, so a plain
  // test for a rate of 0 or less would let it pass. Two output channels are refused even for two
  // input channels.
  const std::vector<Case> cases = {
      {"48 kHz stereo float to 16 kHz mono int16", format(SampleFormat::kFloat32, 48000, 2),
       format(SampleFormat::kInt16, 16000, 1), true},
      {"8 kHz up to 16 kHz", format(SampleFormat::kInt16, 8000, 1), kMonoFloat16k, true},
      {"equal rates", format(SampleFormat::kFloat64, 16000, 8, true), kMonoFloat16k, true},
      {"two output channels", format(SampleFormat::kFloat32, 48000, 2),
       format(SampleFormat::kFloat32, 16000, 2), false},
      {"input rate 0", format(SampleFormat::kFloat32, 0, 2), kMonoFloat16k, false},
      {"input rate NaN", format(SampleFormat::kFloat32, std::nan(""), 1), kMonoFloat16k, false},
      {"no input channels", format(SampleFormat::kFloat32, 48000, 0), kMonoFloat16k, false},
      {"output rate 0", format(SampleFormat::kFloat32, 48000, 1),
       format(SampleFormat::kInt16, 0, 1), false},
      {"768 kHz down", format(SampleFormat::kFloat32, 768000, 2), kMonoFloat16k, true},
      {"input rate 200 Hz, below the resampler's range", format(SampleFormat::kInt16, 200, 1),
       kMonoFloat16k, false},
      {"input rate 1e14 Hz, above it", format(SampleFormat::kFloat32, 1e14, 1), kMonoFloat16k,
       false},
      {"equal odd rates need no resampler", format(SampleFormat::kInt16, 200, 1),
       format(SampleFormat::kFloat32, 200, 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioConverter::create(c.input, c.output) != nullptr, c.created) << c.name;
  }
}

TEST(AudioConverter, ChannelMapNamesOneSourceChannelOrIsRefused) {
  auto converter = AudioConverter::create(format(SampleFormat::kFloat32, 16000, 2), kMonoFloat16k);
  ASSERT_NE(converter, nullptr);
  // For stereo input the valid channels are 0 and 1, so {2} is just past the end. An empty map and
  // one with two entries are refused as well, and a refusal leaves the map unset.
  for (const std::vector<int>& refused : std::vector<std::vector<int>>{{}, {0, 1}, {2}, {-1}}) {
    EXPECT_FALSE(converter->setChannelMap(refused)) << ::testing::PrintToString(refused);
    EXPECT_TRUE(converter->channelMap().empty());
  }
  EXPECT_TRUE(converter->setChannelMap({1}));
  EXPECT_EQ(converter->channelMap(), std::vector<int>{1});
}

TEST(AudioConverter, WithoutAMapChannelsAreAveragedAndAMapTakesOneChannel) {
  // Equal rates convert without resampling, so every sample can be checked exactly.
  const std::vector<float> left = {0.5f, -0.25f, 1.0f, 0.0f};
  const std::vector<float> right = {0.25f, 0.25f, -1.0f, 0.75f};
  auto stereo = floatBuffer(16000, {left, right});
  for (const bool mapped : {false, true}) {
    // A fresh converter for each pass keeps the map of one from reaching the other.
    auto converter = AudioConverter::create(stereo->format(), kMonoFloat16k);
    if (mapped) {
      ASSERT_TRUE(converter->setChannelMap({1}));
    }
    // Room for 16 frames against 4 of input means the run ends because the input is used up, not
    // because the output is full.
    auto output = PCMBuffer::create(kMonoFloat16k, 16);
    ScriptedInput input{{stereo.get()}};
    std::optional<std::string> error;
    EXPECT_EQ(converter->convert(*output, error, input.block()),
              ConverterOutputStatus::kInputRanDry);
    EXPECT_FALSE(error);
    // The averages are (0.5 + 0.25) / 2 = 0.375, (-0.25 + 0.25) / 2 = 0, (1 - 1) / 2 = 0 and (0 +
    // 0.75) / 2 = 0.375. All these values are exact in binary, so they can be compared without a
    // tolerance.
    const std::vector<float> expected =
        mapped ? right : std::vector<float>{0.375f, 0.0f, 0.0f, 0.375f};
    EXPECT_EQ(samplesOf<float>(*output), expected) << (mapped ? "map {1}" : "no map");
  }
}

TEST(AudioConverter, IntegerOutputIsRoundedAndClippedAtFullScale) {
  const std::vector<float> in = {0.0f, 0.5f,  -0.5f,         1.0f,         -1.0f,
                                 1.5f, -1.5f, std::nanf(""), 3.0f / 65536, -3.0f / 65536};
  auto buffer = floatBuffer(16000, {in});
  struct Case {
    SampleFormat type;
    // A double holds every 16-bit and 32-bit integer exactly, so one type serves both cases.
    std::vector<double> expected;
  };
  // For int16 the scale is 32768: 0.5 gives 16384, 1.0 would give 32768 and is clipped to 32767,
  // while -1.0 just fits. NaN becomes the lowest value. 3/65536 gives 1.5, which rounds to 2, and
  // its negative to -2. For int32 the same input is 3 * 32768 = 98304, with nothing to round.
  const std::vector<Case> cases = {
      {SampleFormat::kInt16, {0, 16384, -16384, 32767, -32768, 32767, -32768, -32768, 2, -2}},
      {SampleFormat::kInt32,
       {0, 1073741824, -1073741824, 2147483647, -2147483648.0, 2147483647, -2147483648.0,
        -2147483648.0, 98304, -98304}},
  };
  for (const auto& c : cases) {
    const AudioFormat out = format(c.type, 16000, 1);
    auto converter = AudioConverter::create(buffer->format(), out);
    auto output = PCMBuffer::create(out, 16);
    ScriptedInput input{{buffer.get()}};
    std::optional<std::string> error;
    converter->convert(*output, error, input.block());
    std::vector<double> got;
    if (c.type == SampleFormat::kInt16) {
      for (auto s : samplesOf<std::int16_t>(*output))
        got.push_back(s);
    } else {
      for (auto s : samplesOf<std::int32_t>(*output))
        got.push_back(s);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(AudioConverter, RunPullsEveryBufferUntilNoDataNow) {
  const AudioFormat in = format(SampleFormat::kFloat32, 48000, 1);
  const std::vector<float> signal = sine(440, 48000, 4800, 0.5f);
  // One tone is cut into two halves of 50 ms, so the second buffer carries on the phase of the
  // first.
  auto first = floatBuffer(48000, {std::vector<float>(signal.begin(), signal.begin() + 2400)});
  auto second = floatBuffer(48000, {std::vector<float>(signal.begin() + 2400, signal.end())});
  auto converter = AudioConverter::create(in, kMonoFloat16k);
  // Room for 4000 frames is well above the 1600 that can come out, so a full output can't end the
  // run early.
  auto output = PCMBuffer::create(kMonoFloat16k, 4000);
  ScriptedInput input{{first.get(), second.get()}};
  std::optional<std::string> error;
  EXPECT_EQ(converter->convert(*output, error, input.block()), ConverterOutputStatus::kInputRanDry);
  EXPECT_EQ(input.calls, 3) << "two buffers, then the answer that ends the run";
  // 100 ms in gives up to 1600 frames out; the resampler holds back its filter's few ms.
  EXPECT_GT(output->frameLength(), 1500u);
  EXPECT_LE(output->frameLength(), 1600u);

  // Nothing new in: nothing out, and the history is not flushed.
  ScriptedInput none;
  EXPECT_EQ(converter->convert(*output, error, none.block()), ConverterOutputStatus::kInputRanDry);
  // Each run sets the output's length anew, so the frames of the run before are not left standing.
  EXPECT_EQ(output->frameLength(), 0u);
  EXPECT_FALSE(error);
}

TEST(AudioConverter, AFullOutputKeepsTheRestOfTheInputForLaterRuns) {
  const AudioFormat in = format(SampleFormat::kFloat32, 44100, 1);
  auto buffer = floatBuffer(44100, {sine(997, 44100, 44100, 0.7f)});

  auto reference = AudioConverter::create(in, kMonoFloat16k);
  // One second of input gives about 16000 frames, so 20000 hold the whole result in a single run.
  auto whole = PCMBuffer::create(kMonoFloat16k, 20000);
  ScriptedInput all{{buffer.get()}};
  std::optional<std::string> error;
  reference->convert(*whole, error, all.block());

  auto converter = AudioConverter::create(in, kMonoFloat16k);
  // At 1000 frames a run the same second takes about 16 runs, each of which has to take up exactly
  // where the last one stopped.
  auto small = PCMBuffer::create(kMonoFloat16k, 1000);
  ScriptedInput once{{buffer.get()}};
  EXPECT_EQ(converter->convert(*small, error, once.block()), ConverterOutputStatus::kHaveData);
  EXPECT_EQ(once.calls, 1) << "a full output asks for nothing more";
  std::vector<float> pieces = samplesOf<float>(*small);
  // The limit of 100 runs keeps a converter that never reports dry input from hanging the test.
  for (int run = 0; run < 100; ++run) {
    // This input has nothing to give, so whatever comes out stems from what the converter kept of
    // the first buffer.
    ScriptedInput none;
    const ConverterOutputStatus status = converter->convert(*small, error, none.block());
    const std::vector<float> more = samplesOf<float>(*small);
    // The piece is added before the status is looked at, because the run that goes dry can still
    // bring the last frames.
    pieces.insert(pieces.end(), more.begin(), more.end());
    if (status == ConverterOutputStatus::kInputRanDry)
      break;
  }
  EXPECT_FALSE(error);
  // The equality is exact: cutting the output into pieces must not change, lose or repeat a single
  // sample.
  EXPECT_EQ(pieces, samplesOf<float>(*whole));
}

TEST(AudioConverter, ABufferInAnotherFormatIsAnErrorAndTheConverterGoesOn) {
  const AudioFormat in = format(SampleFormat::kFloat32, 48000, 1);
  auto converter = AudioConverter::create(in, kMonoFloat16k);
  auto good = floatBuffer(48000, {sine(440, 48000, 4800, 0.5f)});
  auto stranger = floatBuffer(44100, {sine(440, 44100, 4410, 0.5f)});
  auto output = PCMBuffer::create(kMonoFloat16k, 4000);

  std::optional<std::string> error;
  // The good buffer comes first, so the error strikes in the middle of a run that already has
  // output.
  ScriptedInput wrong{{good.get(), stranger.get()}};
  EXPECT_EQ(converter->convert(*output, error, wrong.block()), ConverterOutputStatus::kError);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->empty());
  EXPECT_GT(output->frameLength(), 0u) << "what the good buffer gave is kept";

  // Clearing the old error lets the check after the next run show that this run set none.
  error.reset();
  ScriptedInput next{{good.get()}};
  EXPECT_EQ(converter->convert(*output, error, next.block()), ConverterOutputStatus::kInputRanDry);
  EXPECT_FALSE(error);
  EXPECT_GT(output->frameLength(), 0u);

  // Here it is the output whose format differs from the converter's. It is refused before any
  // input is asked for, so the block's count stays at 0 and no buffer is lost.
  auto int16Output = PCMBuffer::create(format(SampleFormat::kInt16, 16000, 1), 4000);
  ScriptedInput unused{{good.get()}};
  EXPECT_EQ(converter->convert(*int16Output, error, unused.block()), ConverterOutputStatus::kError);
  EXPECT_EQ(unused.calls, 0);
}

}  // namespace
}  // namespace nimbel

namespace nimbel {
namespace {

// The environment belongs to the whole process, so the unrelated variable is removed again at the
// end; the two others are gone once the call has done its work.
TEST(AudioConverter, ResamplerTuningVariablesAreRemovedAndOthersKept) {
  ::setenv("SOXR_MIN_DFT_SIZE", "12", 1);
  ::setenv("SOXR_NUM_THREADS", "4", 1);
  ::setenv("NIMBEL_UNRELATED", "kept", 1);
  ignoreResamplerEnvironment();
  EXPECT_EQ(std::getenv("SOXR_MIN_DFT_SIZE"), nullptr);
  EXPECT_EQ(std::getenv("SOXR_NUM_THREADS"), nullptr);
  // The unrelated variable has to survive with its value, which shows that the call doesn't simply
  // clear the environment.
  ASSERT_NE(std::getenv("NIMBEL_UNRELATED"), nullptr);
  EXPECT_STREQ(std::getenv("NIMBEL_UNRELATED"), "kept");
  ::unsetenv("NIMBEL_UNRELATED");
}

}  // namespace
}  // namespace nimbel
