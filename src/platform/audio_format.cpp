/*
 * Gives sample sizes and builds formats; standard() goes through make(), so both apply the same
 * limits.
 */
#include "platform/audio_format.h"

#include <cmath>

namespace nimbel {

std::size_t bytesPerSample(SampleFormat format) {
  switch (format) {
    case SampleFormat::kInt16:
      return 2;
    case SampleFormat::kInt32:
      return 4;
    case SampleFormat::kFloat32:
      return 4;
    case SampleFormat::kFloat64:
      return 8;
  }
  // Reached only by a value outside the enumerators.
  return 0;
}

std::optional<AudioFormat> AudioFormat::make(SampleFormat sampleFormat, double sampleRateHz,
                                             std::uint32_t channelCount, bool interleaved) {
  // NaN compares false with everything, so the rate test alone would let it through; isfinite also
  // rejects infinity. Exactly kMaxChannels channels are accepted.
  if (!std::isfinite(sampleRateHz) || sampleRateHz <= 0 || channelCount == 0 ||
      channelCount > kMaxChannels) {
    return std::nullopt;
  }
  return AudioFormat{sampleFormat, sampleRateHz, channelCount, interleaved};
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRateHz, std::uint32_t channelCount) {
  return make(SampleFormat::kFloat32, sampleRateHz, channelCount, /*interleaved=*/false);
}

}  // namespace nimbel
