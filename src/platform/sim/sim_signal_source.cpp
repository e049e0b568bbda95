#include "platform/sim/sim_signal_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

namespace nimbel {

namespace {

std::uint32_t readLE(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

constexpr std::uint16_t kWavPcm = 1;
constexpr std::uint16_t kWavFloat = 3;
constexpr std::uint16_t kWavExtensible = 0xFFFE;

// One sample of a WAV data chunk as a float of full scale 1.
float wavSample(std::string_view bytes, std::size_t at, std::uint16_t format, std::uint16_t bits) {
  if (format == kWavFloat) {
    if (bits == 32) {
      const std::uint32_t raw = readLE(bytes, at, 4);
      float value;
      std::memcpy(&value, &raw, sizeof value);
      return value;
    }
    const std::uint64_t raw =
        readLE(bytes, at, 4) | (static_cast<std::uint64_t>(readLE(bytes, at + 4, 4)) << 32);
    double value;
    std::memcpy(&value, &raw, sizeof value);
    return static_cast<float>(value);
  }
  // Integer PCM: shift the sample into the top of 32 bits to sign-extend it.
  const std::uint32_t raw = readLE(bytes, at, bits / 8) << (32 - bits);
  return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
}

// Writes `value` as sample `index` of `plane`, in `format`. Full scale is 1, and 2^15 or 2^31
// for integers, as they are read back; +1 clips to the largest integer.
void writeSample(std::byte* plane, std::size_t index, SampleFormat format, double value) {
  const double clipped = std::clamp(value, -1.0, 1.0);
  switch (format) {
    case SampleFormat::kInt16: {
      const auto sample = static_cast<std::int16_t>(
          std::clamp(std::lround(clipped * 32768.0), long{INT16_MIN}, long{INT16_MAX}));
      std::memcpy(plane + index * sizeof sample, &sample, sizeof sample);
      return;
    }
    case SampleFormat::kInt32: {
      const auto sample = static_cast<std::int32_t>(std::clamp(std::llround(clipped * 2147483648.0),
                                                               static_cast<long long>(INT32_MIN),
                                                               static_cast<long long>(INT32_MAX)));
      std::memcpy(plane + index * sizeof sample, &sample, sizeof sample);
      return;
    }
    case SampleFormat::kFloat32: {
      const auto sample = static_cast<float>(clipped);
      std::memcpy(plane + index * sizeof sample, &sample, sizeof sample);
      return;
    }
    case SampleFormat::kFloat64:
      std::memcpy(plane + index * sizeof clipped, &clipped, sizeof clipped);
      return;
  }
}

// Sample `position` of `signal` on `channel`, for a microphone at `sampleRate_hz`.
double signalSample(const SimSignal& signal, std::uint32_t channel, std::uint64_t position,
                    double sampleRate_hz) {
  switch (signal.kind) {
    case SimSignal::Kind::kSilence:
      return 0.0;
    case SimSignal::Kind::kTone: {
      // The phase from the whole position, so a long run keeps its pitch exact.
      const double cycles =
          std::fmod(signal.frequency_hz * static_cast<double>(position), sampleRate_hz) /
          sampleRate_hz;
      return signal.amplitude * std::sin(2.0 * std::numbers::pi * cycles);
    }
    case SimSignal::Kind::kSamples: {
      const SampledAudio& audio = *signal.samples;
      const auto& plane = audio.channels[std::min<std::size_t>(channel, audio.channels.size() - 1)];
      return plane[position % plane.size()];
    }
  }
  return 0.0;
}

}  // namespace

std::optional<SampledAudio> decodeWav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return std::nullopt;
  }
  std::uint16_t format = 0, channels = 0, blockAlign = 0, bits = 0;
  std::uint32_t rate = 0;
  bool haveFormat = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    const std::size_t declared = readLE(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // Writers that stream leave the data size unset; take what is there.
    const std::size_t size = std::min(declared, bytes.size() - body);
    if (id == "fmt " && size >= 16) {
      format = static_cast<std::uint16_t>(readLE(bytes, body, 2));
      channels = static_cast<std::uint16_t>(readLE(bytes, body + 2, 2));
      rate = readLE(bytes, body + 4, 4);
      blockAlign = static_cast<std::uint16_t>(readLE(bytes, body + 12, 2));
      bits = static_cast<std::uint16_t>(readLE(bytes, body + 14, 2));
      if (format == kWavExtensible && size >= 26) {
        format = static_cast<std::uint16_t>(readLE(bytes, body + 24, 2));  // the sub-format
      }
      haveFormat = true;
    } else if (id == "data" && haveFormat) {
      const bool intOk = format == kWavPcm && (bits == 16 || bits == 24 || bits == 32);
      const bool floatOk = format == kWavFloat && (bits == 32 || bits == 64);
      if ((!intOk && !floatOk) || channels == 0 || channels > AudioFormat::kMaxChannels ||
          rate == 0 || blockAlign != channels * (bits / 8)) {
        return std::nullopt;
      }
      const std::size_t frames = size / blockAlign;
      if (frames == 0)
        return std::nullopt;
      SampledAudio audio;
      audio.sampleRate_hz = rate;
      audio.channels.assign(channels, std::vector<float>(frames));
      for (std::size_t frame = 0; frame < frames; ++frame) {
        for (std::uint16_t channel = 0; channel < channels; ++channel) {
          audio.channels[channel][frame] =
              wavSample(bytes, body + frame * blockAlign + channel * (bits / 8u), format, bits);
        }
      }
      return audio;
    }
    if (declared > bytes.size() - body)
      break;
    at = body + declared + (declared & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

bool renderSignal(const SimSignal& signal, std::uint64_t position, std::uint32_t frames,
                  PCMBuffer& buffer) {
  if (frames > buffer.frameCapacity())
    return false;
  const AudioFormat& format = buffer.format();
  if (signal.kind == SimSignal::Kind::kSamples &&
      (!signal.samples || signal.samples->frameCount() == 0)) {
    return false;
  }
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
      const double value = signalSample(signal, channel, position + frame, format.sampleRateHz);
      if (format.interleaved) {
        writeSample(buffer.plane(0), std::size_t{frame} * format.channelCount + channel,
                    format.sampleFormat, value);
      } else {
        writeSample(buffer.plane(channel), frame, format.sampleFormat, value);
      }
    }
  }
  buffer.setFrameLength(frames);
  return true;
}

std::int64_t captureOffset_ns(std::uint64_t index, double sampleRate_hz) {
  return static_cast<std::int64_t>(std::llround(static_cast<long double>(index) * 1e9L /
                                                static_cast<long double>(sampleRate_hz)));
}

SimSignalSource::SimSignalSource(const Clock& clock, double timeScale)
    : clock_(clock), timeScale_(timeScale), thread_([this] { render(); }) {}

SimSignalSource::~SimSignalSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SimSignalSource::follow(std::shared_ptr<SimMicrophoneStream> microphone, SimSignal signal,
                             bool deliversBuffers) {
  std::shared_ptr<SimMicrophoneStream> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(microphone_, std::move(microphone));
    signal_ = std::move(signal);
    deliversBuffers_ = deliversBuffers;
    ++feed_;
  }
  wake_.notify_all();
  // `previous` goes here, on the main thread, where streams belong.
}

SimSignalSource::RealTime SimSignalSource::realDeadline(const Run& run,
                                                        std::uint64_t frames) const {
  const auto virtual_ns = captureOffset_ns(frames, run.format.sampleRateHz);
  return run.realStart + std::chrono::nanoseconds(static_cast<std::int64_t>(
                             std::llround(static_cast<double>(virtual_ns) / timeScale_)));
}

void SimSignalSource::render() {
  std::unique_lock lock(mutex_);
  std::uint64_t parkedFeed = 0;  // the feed given up on, if any
  std::optional<RealTime> tapMissingSince;
  while (!stopping_) {
    if (microphone_ == nullptr || parkedFeed == feed_) {
      run_.reset();
      wake_.wait(lock);
      continue;
    }
    const std::optional<AudioFormat> format = microphone_->tapFormat();
    const bool ready = deliversBuffers_ && format && format->sampleRateHz > 0 &&
                       format->channelCount > 0 && microphone_->isRunning();
    if (!ready) {
      run_.reset();
      // A stream whose tap stays removed is done with (a stopped capture): wait for the next
      // stream rather than poll it forever.
      const RealTime now = std::chrono::steady_clock::now();
      if (format) {
        tapMissingSince.reset();
      } else if (!tapMissingSince) {
        tapMissingSince = now;
      } else if (now - *tapMissingSince > kTapGoneAfter) {
        parkedFeed = feed_;
        tapMissingSince.reset();
        continue;
      }
      // The stream has no way to announce a start, so look again shortly.
      wake_.wait_for(lock, kIdlePoll);
      continue;
    }
    tapMissingSince.reset();
    // A tap without a size gets 100 ms buffers; no buffer is longer than a second.
    const double rate_hz = format->sampleRateHz;
    std::uint32_t frames = microphone_->tapBufferSize_frames();
    if (frames == 0)
      frames = static_cast<std::uint32_t>(std::max(1.0, rate_hz / 10));
    frames = std::min(frames, static_cast<std::uint32_t>(std::max(1.0, rate_hz)));
    if (!buffer_ || buffer_->format() != *format || buffer_->frameCapacity() < frames) {
      buffer_ = PCMBuffer::create(*format, frames);
      if (!buffer_) {
        wake_.wait_for(lock, kIdlePoll);
        continue;
      }
    }

    const RealTime now = std::chrono::steady_clock::now();
    if (!run_ || run_->feed != feed_ || run_->format != *format) {
      run_ = Run{feed_, *format, now, clock_.nowNanoseconds(), 0};
    }
    const RealTime due = realDeadline(*run_, run_->frames + frames);
    if (now < due) {
      // Woken early by follow() or the destructor, the loop looks at everything again.
      wake_.wait_until(lock, due);
      continue;
    }
    // The lag is measured in simulated time: at a raised time scale a real-time limit would let
    // a burst of many seconds of audio through at once.
    if ((now - due) * timeScale_ > kMaxLag) {
      // Start afresh so that this buffer is the first of a run that ends now.
      const auto length_ns = captureOffset_ns(frames, rate_hz);
      run_ = Run{feed_, *format,
                 now - std::chrono::nanoseconds(static_cast<std::int64_t>(
                           std::llround(static_cast<double>(length_ns) / timeScale_))),
                 clock_.nowNanoseconds() - length_ns, 0};
    }
    renderSignal(signal_, position_, frames, *buffer_);
    const std::int64_t host_ns = run_->hostStart_ns + captureOffset_ns(run_->frames, rate_hz);
    microphone_->deliver(*buffer_, AudioTime{true, static_cast<std::uint64_t>(host_ns)});
    run_->frames += frames;
    position_ += frames;
  }
}

}  // namespace nimbel
