/*
 * Turns PCM buffers of one format into mono PCM of another sample type and, where the rates
 * differ, another rate through soxr. Each buffer taken in is first mixed or picked down to mono
 * floats and appended to a pending queue; a drain step then moves the queue through the resampler,
 * or straight across at equal rates, into the output's sample type. The queue and the resampler's
 * history outlive a run, so a run first empties what the last one left and only then asks for more
 * input. Creation checks both formats and rates up front, so the later steps rely on a mono output
 * and known sample types.
 */
#include "audio/audio_converter.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace nimbel {
namespace {

// A not-null input pointer for runs with nothing pending: soxr takes a null input as end of
// stream and would flush, which a converter never does.
constexpr float kNoInput = 0;

struct SoxrSettings {
  soxr_quality_spec_t quality;
  soxr_runtime_spec_t runtime;
};

// kLowLatency: minimum phase, stopband from 1.1 x the output Nyquist (8.8 kHz at 16 kHz, so
// nothing above it folds below 7.2 kHz), passband to 0.82 x Nyquist with 7 kHz still within
// 0.25 dB, and 16.5 bits. That keeps the anti-alias filter under 150 taps at 44.1 and 48 kHz,
// which with the smallest DFT soxr allows (256) holds back about 1.3 ms instead of the 21 ms of
// the library's default. Measured by bench/resampler_bench; re-run it after changing these.
SoxrSettings settingsFor(ResamplerRecipe recipe) {
  // Starts from soxr's HQ recipe on one thread, so each case below changes only what it names and
  // the runtime settings stay at their defaults except for low latency.
  SoxrSettings settings{soxr_quality_spec(SOXR_HQ, 0), soxr_runtime_spec(1)};
  switch (recipe) {
    case ResamplerRecipe::kLowLatency:
      settings.quality.precision = 16.5;
      settings.quality.phase_response = 0;
      settings.quality.passband_end = 0.82;
      settings.quality.stopband_begin = 1.1;
      settings.runtime.log2_min_dft_size = 8;
      settings.runtime.log2_large_dft_size = 8;
      break;
    case ResamplerRecipe::kHighQualityLinearPhase:
      settings.quality = soxr_quality_spec(SOXR_HQ | SOXR_LINEAR_PHASE, 0);
      break;
    case ResamplerRecipe::kHighQualityMinimumPhase:
      settings.quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
      break;
  }
  return settings;
}

// Reads sample number `index`, counted in samples of T and not in bytes. Copying the bytes avoids
// any demand on the alignment of the plane, and the aliasing rules a cast pointer would break.
template <typename T>
T loadSample(const std::byte* plane, std::size_t index) {
  T value;
  std::memcpy(&value, plane + index * sizeof(T), sizeof(T));
  return value;
}

template <typename T>
void storeSample(std::byte* plane, std::size_t index, T value) {
  std::memcpy(plane + index * sizeof(T), &value, sizeof(T));
}

// Scales a sample of type T to the float range -1..1.
template <typename T>
constexpr float kToFloat = 1.0f;
// Dividing by 32768 maps -32768 to exactly -1, while 32767 ends just below 1.
template <>
constexpr float kToFloat<std::int16_t> = 1.0f / 32768.0f;
template <>
constexpr float kToFloat<std::int32_t> = 1.0f / 2147483648.0f;

// Rounds to an integer sample, clipping at full scale; NaN becomes the negative limit.
template <typename T>
T toInteger(double scaled) {
  constexpr double kMin = std::numeric_limits<T>::min();
  constexpr double kMax = std::numeric_limits<T>::max();
  // Written as a negated comparison because every comparison with NaN is false: NaN takes this
  // branch and does not reach the cast.
  if (!(scaled >= kMin))
    return std::numeric_limits<T>::min();
  if (scaled > kMax)
    return std::numeric_limits<T>::max();
  // In range by now. lrint follows the current rounding mode, by default to nearest with ties to
  // even, so 2.5 becomes 2 and 3.5 becomes 4.
  return static_cast<T>(std::lrint(scaled));
}

}  // namespace

struct AudioConverter::Impl {
  AudioFormat input;
  AudioFormat output;
  soxr_t resampler = nullptr;  // none when the rates are equal
  // Empty means average all input channels; otherwise it holds one checked input channel index.
  std::vector<int> channelMap;
  // Mono input taken from buffers and not yet handed to the resampler, from pendingOffset on.
  std::vector<float> pending;
  std::size_t pendingOffset = 0;
  std::vector<float> scratch;  // resampler output before it is stored in the output type

  // Impl owns the resampler, so this also frees it when creation gives up after soxr_create.
  ~Impl() {
    if (resampler != nullptr)
      soxr_delete(resampler);
  }

  // Where one channel's samples lie in a buffer: sample i is at first + i * stride.
  struct ChannelSamples {
    const std::byte* plane;
    std::size_t first;
    std::size_t stride;
  };
  // Interleaved channels share plane 0: channel 1 of a stereo buffer has samples 1, 3, 5 and so
  // on. Planar channels have a plane each and a stride of 1.
  ChannelSamples channelSamples(const PCMBuffer& buffer, std::uint32_t channel) const {
    if (input.interleaved)
      return {buffer.plane(0), channel, input.channelCount};
    return {buffer.plane(channel), 0, 1};
  }

  template <typename T>
  void mixToMono(const PCMBuffer& buffer, float* mono) const {
    const std::uint32_t frames = buffer.frameLength();
    if (!channelMap.empty()) {
      // The output has a single channel, so only the map's first entry counts.
      const ChannelSamples from = channelSamples(buffer, static_cast<std::uint32_t>(channelMap[0]));
      for (std::uint32_t i = 0; i < frames; ++i) {
        mono[i] = static_cast<float>(loadSample<T>(from.plane, from.first + i * from.stride)) *
                  kToFloat<T>;
      }
      return;
    }
    std::fill(mono, mono + frames, 0.0f);
    for (std::uint32_t c = 0; c < input.channelCount; ++c) {
      const ChannelSamples from = channelSamples(buffer, c);
      for (std::uint32_t i = 0; i < frames; ++i) {
        mono[i] += static_cast<float>(loadSample<T>(from.plane, from.first + i * from.stride));
      }
    }
    // The channels are summed in raw sample units and scaled once, by full scale and channel count
    // together: int16 samples 16384 and 0 give 16384 / 32768 / 2 = 0.25.
    const float scale = kToFloat<T> / static_cast<float>(input.channelCount);
    for (std::uint32_t i = 0; i < frames; ++i)
      mono[i] *= scale;
  }

  void takeInput(const PCMBuffer& buffer) {
    const std::size_t start = pending.size();
    pending.resize(start + buffer.frameLength());
    // Taken after the resize, which may move the queue's storage.
    float* mono = pending.data() + start;
    switch (input.sampleFormat) {
      case SampleFormat::kInt16:
        mixToMono<std::int16_t>(buffer, mono);
        break;
      case SampleFormat::kInt32:
        mixToMono<std::int32_t>(buffer, mono);
        break;
      case SampleFormat::kFloat32:
        mixToMono<float>(buffer, mono);
        break;
      case SampleFormat::kFloat64:
        mixToMono<double>(buffer, mono);
        break;
    }
  }

  // Writes `count` mono samples from frame `at` on. With one channel, plane 0 holds everything
  // whether the format is interleaved or not. The caller keeps `at + count` within the buffer's
  // capacity.
  void store(PCMBuffer& out, std::uint32_t at, const float* samples, std::size_t count) const {
    std::byte* plane = out.plane(0);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t index = at + i;
      switch (output.sampleFormat) {
        case SampleFormat::kInt16:
          // The product is a double, so full-scale steps stay exact. A sample of 1.0 gives 32768
          // and is clipped to 32767; the float formats below are stored unclipped.
          storeSample(plane, index, toInteger<std::int16_t>(samples[i] * 32768.0));
          break;
        case SampleFormat::kInt32:
          storeSample(plane, index, toInteger<std::int32_t>(samples[i] * 2147483648.0));
          break;
        case SampleFormat::kFloat32:
          storeSample(plane, index, samples[i]);
          break;
        case SampleFormat::kFloat64:
          storeSample(plane, index, static_cast<double>(samples[i]));
          break;
      }
    }
  }

  // Converts pending input into `out` from frame `written` on, until the output is full or
  // nothing more comes out. False, with `error` filled, when the resampler fails.
  bool drain(PCMBuffer& out, std::uint32_t& written, std::optional<std::string>& error) {
    const std::uint32_t capacity = out.frameCapacity();
    while (written < capacity) {
      const std::size_t available = pending.size() - pendingOffset;
      const float* in = available > 0 ? pending.data() + pendingOffset : &kNoInput;
      const std::size_t space = capacity - written;
      std::size_t used = 0;
      std::size_t made = 0;
      if (resampler == nullptr) {
        used = made = std::min(available, space);
        store(out, written, in, made);
      } else {
        // Grows to the largest space asked for and is then reused, so later runs of the same size
        // do not allocate.
        if (scratch.size() < space)
          scratch.resize(space);
        const soxr_error_t failure =
            soxr_process(resampler, in, available, &used, scratch.data(), space, &made);
        if (failure != nullptr) {
          error = std::string("resampler failed: ") + failure;
          return false;
        }
        store(out, written, scratch.data(), made);
      }
      written += static_cast<std::uint32_t>(made);
      pendingOffset += used;
      // The resampler may take input without giving output, or give output it held back without
      // taking input. Only a pass that does neither shows that nothing more will come.
      if (used == 0 && made == 0)
        break;
    }
    if (pendingOffset == pending.size()) {
      pending.clear();
      // The consumed front is cut off only once it is more than half the queue, so fewer samples
      // are moved than were consumed. With 1000 queued, an offset of 600 moves 400 samples down;
      // an offset of 400 just stays.
      pendingOffset = 0;
    } else if (pendingOffset > pending.size() / 2) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingOffset));
      pendingOffset = 0;
    }
    return true;
  }
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::create(const AudioFormat& input,
                                                       const AudioFormat& output,
                                                       ResamplerRecipe recipe) {
  // Formats may be built by hand, so check what make() would have.
  const auto valid = [](const AudioFormat& format) {
    return AudioFormat::make(format.sampleFormat, format.sampleRateHz, format.channelCount,
                             format.interleaved)
        .has_value();
  };
  if (!valid(input) || !valid(output) || output.channelCount != 1) {
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->input = input;
  impl->output = output;
  // Equal rates need no resampler, and the rate limits do not apply to them.
  if (input.sampleRateHz != output.sampleRateHz) {
    for (const double rate_hz : {input.sampleRateHz, output.sampleRateHz}) {
      if (rate_hz < kMinResampledRate_hz || rate_hz > kMaxResampledRate_hz) {
        return nullptr;
      }
    }
    const SoxrSettings settings = settingsFor(recipe);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t failure = nullptr;
    impl->resampler = soxr_create(input.sampleRateHz, output.sampleRateHz, 1, &failure, &io,
                                  &settings.quality, &settings.runtime);
    if (impl->resampler == nullptr || failure != nullptr) {
      return nullptr;
    }
  }
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<AudioConverter>(new AudioConverter(std::move(impl)));
}

bool AudioConverter::setChannelMap(const std::vector<int>& map) {
  if (map.size() != impl_->output.channelCount) {
    return false;
  }
  // The whole map is checked before any of it is stored, so a refusal leaves the old one in place.
  // An empty map fails the size check, so averaging cannot be restored once a map is set. A new
  // map affects buffers taken later; samples already pending keep the old mix.
  for (int channel : map) {
    if (channel < 0 || static_cast<std::uint32_t>(channel) >= impl_->input.channelCount) {
      return false;
    }
  }
  impl_->channelMap = map;
  return true;
}

const std::vector<int>& AudioConverter::channelMap() const {
  return impl_->channelMap;
}

ConverterOutputStatus AudioConverter::convert(PCMBuffer& output, std::optional<std::string>& error,
                                              const InputBlock& input) {
  // Cleared first, so a refused buffer comes back with no frames.
  output.setFrameLength(0);
  if (output.format() != impl_->output) {
    error = "output buffer is not in the converter's output format";
    return ConverterOutputStatus::kError;
  }
  const std::uint32_t capacity = output.frameCapacity();
  std::uint32_t written = 0;
  // Leftovers of the previous run go out before new input is requested, which keeps the signal in
  // order and may fill the output without asking at all.
  bool ok = impl_->drain(output, written, error);
  while (ok && written < capacity) {
    // Input frames needed for the space left, rounded up: 160 frames at 16 kHz from 44.1 kHz ask
    // for 441. The upper clamp keeps the cast to 32 bits defined.
    const double wanted =
        std::ceil((capacity - written) * impl_->input.sampleRateHz / impl_->output.sampleRateHz);
    const auto requested = static_cast<std::uint32_t>(
        std::clamp(wanted, 1.0, double{std::numeric_limits<std::uint32_t>::max()}));
    // Preset so that a block which leaves the status alone ends the run.
    ConverterInputStatus status = ConverterInputStatus::kNoDataNow;
    const PCMBuffer* buffer = input(requested, status);
    if (status == ConverterInputStatus::kNoDataNow) {
      break;
    }
    if (buffer == nullptr || buffer->format() != impl_->input) {
      error = "input buffer is not in the converter's input format";
      ok = false;
      break;
    }
    // Copies the whole buffer into the queue, even beyond what this run can output, so the pointer
    // is not used after this.
    impl_->takeInput(*buffer);
    ok = impl_->drain(output, written, error);
  }
  // Set on failure too, so frames converted before the error remain readable.
  output.setFrameLength(written);
  if (!ok)
    return ConverterOutputStatus::kError;
  return written == capacity ? ConverterOutputStatus::kHaveData
                             : ConverterOutputStatus::kInputRanDry;
}

const AudioFormat& AudioConverter::inputFormat() const {
  return impl_->input;
}
const AudioFormat& AudioConverter::outputFormat() const {
  return impl_->output;
}

// Names are gathered first and removed afterwards, because unsetenv changes the very list being
// walked.
void ignoreResamplerEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("SOXR_")) {
      names.emplace_back(variable.substr(0, variable.find('=')));
    }
  }
  for (const auto& name : names) {
    ::unsetenv(name.c_str());
  }
}

}  // namespace nimbel
