#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_converter.h"
#include "common/bytes.h"
#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"

namespace nimbel {

// Turns the buffers of one capture source into 16 kHz mono 16-bit little-endian PCM bytes.
// One converter serves every call, so a stream's buffers are converted as one continuous
// signal. Used by one capture path, one call at a time; takes no lock.
class PCM16Normalizer {
 public:
  static constexpr double kOutputRate_hz = 16000.0;
  static constexpr std::uint32_t kHeadroom_frames = 64;

  // Thread that sets up the capture path. Nothing when the converter refuses `sourceFormat`
  // (among others a rate outside AudioConverter's resampled range), or when
  // `inputChannel` is given and is not a channel of the source (counted from 0); a given
  // channel is the only one converted, otherwise the channels are averaged.
  static std::unique_ptr<PCM16Normalizer> create(const AudioFormat& sourceFormat,
                                                 std::optional<std::int64_t> inputChannel);

  // The capture path's thread. The bytes of the frames this call produced, or nothing when
  // it produced none or the conversion failed; the normalizer stays usable either way. Every
  // buffer in the source format is taken into the stream, however small it is; a buffer in
  // another format gives nothing and leaves the stream as it was.
  std::optional<ByteBuffer> convert(const PCMBuffer& buffer);

  // Any thread. Output frames offered to one run of the converter: 16000 / sourceRate_hz times
  // the input frames, rounded up, plus headroom. Nothing when that does not fit an unsigned
  // 32-bit count. A call runs the converter again while the run has not taken its buffer, so
  // it may give more when the converter held output back from earlier calls.
  static std::optional<std::uint32_t> outputCapacity_frames(double sourceRate_hz,
                                                            std::uint32_t input_frames);

  const AudioFormat& outputFormat() const { return outputFormat_; }

 private:
  PCM16Normalizer(std::unique_ptr<AudioConverter> converter, const AudioFormat& outputFormat);

  std::unique_ptr<AudioConverter> converter_;
  AudioFormat outputFormat_;
};

}  // namespace nimbel
