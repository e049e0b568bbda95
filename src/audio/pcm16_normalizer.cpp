#include "audio/pcm16_normalizer.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace nimbel {

PCM16Normalizer::PCM16Normalizer(std::unique_ptr<AudioConverter> converter,
                                 const AudioFormat& outputFormat)
    : converter_(std::move(converter)), outputFormat_(outputFormat) {}

std::unique_ptr<PCM16Normalizer> PCM16Normalizer::create(const AudioFormat& sourceFormat,
                                                         std::optional<std::int64_t> inputChannel) {
  const std::optional<AudioFormat> outputFormat =
      AudioFormat::make(SampleFormat::kInt16, kOutputRate_hz, 1, /*interleaved=*/false);
  if (!outputFormat) {
    return nullptr;
  }
  std::unique_ptr<AudioConverter> converter = AudioConverter::create(sourceFormat, *outputFormat);
  if (!converter) {
    return nullptr;
  }
  if (inputChannel) {
    if (*inputChannel < 0 || *inputChannel >= sourceFormat.channelCount ||
        !converter->setChannelMap({static_cast<int>(*inputChannel)})) {
      return nullptr;
    }
  }
  return std::unique_ptr<PCM16Normalizer>(new PCM16Normalizer(std::move(converter), *outputFormat));
}

std::optional<std::uint32_t> PCM16Normalizer::outputCapacity_frames(double sourceRate_hz,
                                                                    std::uint32_t input_frames) {
  const double ratio = kOutputRate_hz / sourceRate_hz;
  const double frames = std::ceil(ratio * input_frames);
  // The negated test also refuses NaN, as from a rate of 0 with no input frames.
  if (!(frames >= 0 &&
        frames <= double{std::numeric_limits<std::uint32_t>::max() - kHeadroom_frames})) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(frames) + kHeadroom_frames;
}

std::optional<ByteBuffer> PCM16Normalizer::convert(const PCMBuffer& buffer) {
  // Refused before any run: a run that meets it fails, and would take with it the output it
  // had made from what the converter held.
  if (!(buffer.format() == converter_->inputFormat())) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> capacity =
      outputCapacity_frames(buffer.format().sampleRateHz, buffer.frameLength());
  if (!capacity) {
    return std::nullopt;
  }
  std::unique_ptr<PCMBuffer> output = PCMBuffer::create(outputFormat_, *capacity);
  if (!output) {
    return std::nullopt;
  }
  // Hands the buffer over once; asking again within this call gets "no data now", never end
  // of stream, so the converter keeps its history for the next call.
  bool handedOver = false;
  const AudioConverter::InputBlock input = [&buffer, &handedOver](std::uint32_t,
                                                                  ConverterInputStatus& status) {
    if (handedOver) {
      status = ConverterInputStatus::kNoDataNow;
      return static_cast<const PCMBuffer*>(nullptr);
    }
    handedOver = true;
    status = ConverterInputStatus::kHaveData;
    return &buffer;
  };
  // When upsampling, the converter can hold more finished output from earlier buffers than
  // this buffer's share; a run then fills the output from that alone and never asks for the
  // buffer, which would be lost. So run until the buffer has been taken: each run that does
  // not take it empties a full output's worth of what is held, so this ends.
  ByteBuffer bytes;
  do {
    std::optional<std::string> error;
    converter_->convert(*output, error, input);
    if (error) {
      return std::nullopt;
    }
    const std::int16_t* const* channels = output->int16ChannelData();
    if (channels == nullptr) {
      return std::nullopt;
    }
    const std::uint32_t frames = output->frameLength();
    const std::size_t at = bytes.size();
    bytes.resize(at + std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const auto sample = static_cast<std::uint16_t>(channels[0][i]);
      bytes[at + 2 * i] = static_cast<std::uint8_t>(sample & 0xff);
      bytes[at + 2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
  } while (!handedOver);
  if (bytes.empty()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace nimbel
