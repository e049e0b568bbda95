#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_format.h"
#include "platform/pcm_buffer.h"

namespace nimbel {

// What an input block answers when a converter asks it for data.
enum class ConverterInputStatus { kHaveData, kNoDataNow };

// How a conversion run ended.
enum class ConverterOutputStatus {
  kHaveData,     // the output buffer is full; more output may follow from input already taken
  kInputRanDry,  // the input block answered "no data now"; everything available was converted
  kError,        // the error slot says why
};

// Resampler settings. Every capture path uses kLowLatency; the others are kept so that the
// resampler benchmark can compare against the library's usual settings.
enum class ResamplerRecipe { kLowLatency, kHighQualityLinearPhase, kHighQualityMinimumPhase };

// Process start, before any other thread runs. The resampling library reads tuning variables
// of its own from the environment (SOXR_*), which could silently replace the low-latency
// recipe; the process honours no such variables, so they are removed here.
void ignoreResamplerEnvironment();

// Converts a stream of PCM buffers in one format to mono PCM in another rate and sample type.
// The stream is one continuous signal: resampler history carries over from run to run and is
// never flushed, so a run gives back only what the history allows and keeps the rest.
// One thread uses a converter at a time.
class AudioConverter {
 public:
  // Hands the converter the next input buffer. `requestedFrames` is a hint that may be
  // ignored; the buffer must stay valid until the block is called again or the run ends.
  using InputBlock =
      std::function<const PCMBuffer*(std::uint32_t requestedFrames, ConverterInputStatus& status)>;

  // Rates the resampler is set up for when input and output rates differ. Far outside them its
  // setup fails: at a few hundred hertz and below it writes past its buffers or never returns,
  // from about 1e14 Hz on it never returns. Real devices run from 8 kHz to 768 kHz.
  static constexpr double kMinResampledRate_hz = 1000.0;
  static constexpr double kMaxResampledRate_hz = 1000000.0;

  // Any thread. A converter, or nothing for a pair it cannot convert: the output must have
  // one channel, and rates that differ must both lie within the resampled range. Without a
  // channel map the input channels are averaged into it.
  static std::unique_ptr<AudioConverter> create(
      const AudioFormat& input, const AudioFormat& output,
      ResamplerRecipe recipe = ResamplerRecipe::kLowLatency);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Owner's thread. One source channel per output channel: output channel 0 is copied from
  // source channel map[0] and the other source channels are not used. A map of another size,
  // or naming a channel the input lacks, is refused (returns false, map unchanged).
  bool setChannelMap(const std::vector<int>& map);
  const std::vector<int>& channelMap() const;

  // Owner's thread. Fills `output` from its start, asking `input` for buffers until it answers
  // "no data now" or the output is full, then sets the output's frame length. A buffer that is
  // not in the input format, or a resampler failure, fills `error` and ends the run; input
  // taken but not yet converted is kept for the next run.
  ConverterOutputStatus convert(PCMBuffer& output, std::optional<std::string>& error,
                                const InputBlock& input);

  const AudioFormat& inputFormat() const;
  const AudioFormat& outputFormat() const;

 private:
  struct Impl;
  explicit AudioConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbel
