// The PCM16 normaliser over arbitrary source formats (sample type, rate, channels, layout, chosen
// channel) and arbitrary buffers (lengths, contents with NaN and infinite samples, buffers in
// another format), several calls on one normaliser.
//
// Creation must refuse a format that is not a usable PCM layout, a rate outside the resampler's
// trusted range and a chosen channel the source lacks, and accept every usable one at an
// ordinary rate. Each call gives nothing or whole 16-bit frames; over the stream the output never
// runs ahead of the input's length at 16 kHz; a buffer in another format gives nothing and
// changes nothing; and at 16 kHz int16 the chosen (or only) channel comes out unchanged, none of
// it held back.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "audio/pcm16_normalizer.h"
#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"

namespace {

using nimbel::AudioFormat;
using nimbel::PCM16Normalizer;
using nimbel::PCMBuffer;
using nimbel::SampleFormat;

void check(bool condition) {
  if (!condition)
    __builtin_trap();
}

// Input frames per call, and over one run, stay below these: a few seconds of audio at most.
constexpr std::uint32_t kMaxFrames = 1 << 14;
constexpr double kMaxRunFrames = 1 << 18;

double sourceRate(FuzzedDataProvider& input) {
  static constexpr double kRates[] = {16000, 48000, 44100, 8000,    96000,   192000, 22050,
                                      11025, 32000, 24000, 384000,  768000,  16001,  15999.5,
                                      1000,  999.9, 1e6,   1000001, 8000.25, 0,      -48000};
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return input.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
    case 2:
      return input.ConsumeIntegralInRange<std::int32_t>(-10, 1000000);
    case 3: {
      const auto bits = input.ConsumeIntegral<std::uint64_t>();
      double rate;
      std::memcpy(&rate, &bits, sizeof rate);
      return rate;
    }
    default:
      return input.PickValueInArray(kRates);
  }
}

// Whether `format` is a usable source at a rate the process meets in practice.
bool ordinary(const AudioFormat& format) {
  return format.channelCount >= 1 && format.channelCount <= AudioFormat::kMaxChannels &&
         format.sampleRateHz >= 4000 && format.sampleRateHz <= 384000;
}

// A buffer of `frames` frames in `format`, its bytes taken from the input and repeated.
std::unique_ptr<PCMBuffer> buffer(FuzzedDataProvider& input, const AudioFormat& format,
                                  std::uint32_t frames) {
  std::unique_ptr<PCMBuffer> made = PCMBuffer::create(format, std::max(frames, 1u));
  if (!made)
    return nullptr;
  check(made->setFrameLength(frames));
  std::vector<std::uint8_t> pattern =
      input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  if (pattern.empty())
    return made;
  // The pattern, then the plane so far doubled until it is full; every plane the same.
  const std::size_t planeBytes = format.bytesPerFramePerPlane() * frames;
  std::byte* first = made->plane(0);
  std::size_t filled = std::min(pattern.size(), planeBytes);
  std::memcpy(first, pattern.data(), filled);
  while (filled < planeBytes) {
    const std::size_t step = std::min(filled, planeBytes - filled);
    std::memcpy(first + filled, first, step);
    filled += step;
  }
  for (std::uint32_t p = 1; p < made->planeCount(); ++p)
    std::memcpy(made->plane(p), first, planeBytes);
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  AudioFormat source;
  source.sampleFormat = input.PickValueInArray(
      {SampleFormat::kInt16, SampleFormat::kInt32, SampleFormat::kFloat32, SampleFormat::kFloat64});
  source.sampleRateHz = sourceRate(input);
  source.channelCount = input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
  source.interleaved = input.ConsumeBool();
  std::optional<std::int64_t> inputChannel;
  if (input.ConsumeBool()) {
    inputChannel = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::int64_t>(-2, 17)
                                       : input.ConsumeIntegral<std::int64_t>();
  }

  std::unique_ptr<PCM16Normalizer> normalizer = PCM16Normalizer::create(source, inputChannel);
  const bool usable = AudioFormat::make(source.sampleFormat, source.sampleRateHz,
                                        source.channelCount, source.interleaved)
                          .has_value();
  const bool channelExists =
      !inputChannel || (*inputChannel >= 0 && *inputChannel < source.channelCount);
  const bool trustedRate = source.sampleRateHz >= nimbel::AudioConverter::kMinResampledRate_hz &&
                           source.sampleRateHz <= nimbel::AudioConverter::kMaxResampledRate_hz;
  if (!usable || !channelExists || !trustedRate) {
    check(normalizer == nullptr);
    return 0;
  }
  if (ordinary(source))
    check(normalizer != nullptr);
  if (!normalizer)
    return 0;
  const AudioFormat& output = normalizer->outputFormat();
  check(output.sampleFormat == SampleFormat::kInt16 && output.sampleRateHz == 16000.0 &&
        output.channelCount == 1 && !output.interleaved);

  // At 16 kHz in int16 the samples pass through untouched: one channel, or the chosen one.
  const bool passThrough = source.sampleRateHz == 16000.0 &&
                           source.sampleFormat == SampleFormat::kInt16 &&
                           (source.channelCount == 1 || inputChannel);
  const std::uint32_t channel = inputChannel ? static_cast<std::uint32_t>(*inputChannel) : 0;
  std::vector<std::int16_t> expected;  // pass-through samples given and not yet come out

  double inputFrames = 0;  // in source frames, over every call in the source format
  double outputFrames = 0;
  while (input.remaining_bytes() > 0 && inputFrames < kMaxRunFrames) {
    // At very low rates the output of one call is 16000 / rate times its input: keep it near a
    // second's worth rather than gigabytes.
    const double cap = std::clamp(std::floor(source.sampleRateHz / 16.0), 4.0, double{kMaxFrames});
    const std::uint32_t frames =
        input.ConsumeIntegralInRange<std::uint32_t>(0, static_cast<std::uint32_t>(cap));
    AudioFormat format = source;
    const bool foreign = input.ConsumeIntegralInRange(0, 7) == 0;
    if (foreign) {  // a buffer in some other format is refused and changes nothing
      format.sampleFormat = input.PickValueInArray({SampleFormat::kInt16, SampleFormat::kFloat32});
      format.sampleRateHz = input.PickValueInArray({16000.0, 48000.0, 0.0});
      format.channelCount = input.ConsumeIntegralInRange<std::uint32_t>(1, 4);
      format.interleaved = input.ConsumeBool();
    }
    const std::unique_ptr<PCMBuffer> pcm = buffer(input, format, frames);
    if (!pcm)
      continue;
    const bool same = pcm->format() == source;
    if (same && passThrough) {
      for (std::uint32_t i = 0; i < frames; ++i) {
        const std::size_t index =
            source.interleaved ? std::size_t{i} * source.channelCount + channel : i;
        std::int16_t sample;
        std::memcpy(&sample, pcm->plane(source.interleaved ? 0 : channel) + index * 2, 2);
        expected.push_back(sample);
      }
    }

    const std::optional<std::vector<std::uint8_t>> bytes = normalizer->convert(*pcm);
    if (!same) {
      check(!bytes);
      continue;
    }
    inputFrames += frames;
    if (!bytes)
      continue;
    check(!bytes->empty() && bytes->size() % 2 == 0);
    // Each run of the converter within the call was offered this much.
    check(PCM16Normalizer::outputCapacity_frames(source.sampleRateHz, frames).has_value());
    outputFrames += static_cast<double>(bytes->size() / 2);
    check(outputFrames <= std::ceil(inputFrames * 16000.0 / source.sampleRateHz) + 1);
    if (passThrough) {
      check(bytes->size() / 2 <= expected.size());
      for (std::size_t i = 0; i < bytes->size() / 2; ++i) {
        const auto sample = static_cast<std::int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
        check(sample == expected[i]);
      }
      expected.erase(expected.begin(),
                     expected.begin() + static_cast<std::ptrdiff_t>(bytes->size() / 2));
    }
  }
  if (passThrough)
    check(expected.empty());  // nothing is held back at the same rate
  return 0;
}
