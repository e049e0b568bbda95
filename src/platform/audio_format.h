#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nimbel {

// Sample types a PCM buffer may hold.
enum class SampleFormat { kInt16, kInt32, kFloat32, kFloat64 };

std::size_t bytesPerSample(SampleFormat format);

// The layout of linear PCM audio: sample type, rate, channels and whether the channels are
// interleaved in one plane or held in one plane each.
struct AudioFormat {
  SampleFormat sampleFormat = SampleFormat::kFloat32;
  double sampleRateHz = 0;
  std::uint32_t channelCount = 0;
  bool interleaved = false;

  // A format, or nothing when the rate is not a positive finite number or the channel count
  // is 0 or above kMaxChannels.
  static std::optional<AudioFormat> make(SampleFormat sampleFormat, double sampleRateHz,
                                         std::uint32_t channelCount, bool interleaved);
  // 32-bit float, non-interleaved: the engine's own format for playback.
  static std::optional<AudioFormat> standard(double sampleRateHz, std::uint32_t channelCount);

  static constexpr std::uint32_t kMaxChannels = 64;

  // Planes in a buffer of this format: 1 when interleaved, else one per channel.
  std::uint32_t planeCount() const { return interleaved ? 1 : channelCount; }
  // Bytes one frame takes in one plane.
  std::size_t bytesPerFramePerPlane() const {
    return bytesPerSample(sampleFormat) * (interleaved ? channelCount : 1);
  }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace nimbel
