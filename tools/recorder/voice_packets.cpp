/*
 * Turns a WAV file into the 24 kHz mono 16-bit PCM that voice playback sends, and cuts PCM into
 * packets. loadVoiceAudio decodes the whole file, then feeds it chunk by chunk, with silence
 * behind it, through convertInto and trims the result to the file's own length. One converter
 * serves all chunks of a file, so they must go in order.
 */
#include "recorder/voice_packets.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "audio/audio_converter.h"
#include "platform/sim/sim_signal_source.h"

namespace nimbel::record {
namespace {

constexpr std::uint32_t kChunk_frames = 4800;

// Runs `converter` over one input buffer (or none, to collect what it still holds) and appends
// what comes out to `out`.
bool convertInto(AudioConverter& converter, const PCMBuffer* input, std::uint32_t output_frames,
                 ByteBuffer& out) {
  const std::unique_ptr<PCMBuffer> output =
      PCMBuffer::create(converter.outputFormat(), output_frames);
  if (!output)
    return false;
  // With no input this starts true, so the callback never hands out a buffer.
  bool handedOver = input == nullptr;
  // One input can yield more than one output buffer, so this asks again for as long as the
  // converter reports kHaveData.
  for (;;) {
    std::optional<std::string> error;
    const ConverterOutputStatus status =
        converter.convert(*output, error, [&](std::uint32_t, ConverterInputStatus& inputStatus) {
          inputStatus =
              handedOver ? ConverterInputStatus::kNoDataNow : ConverterInputStatus::kHaveData;
          // Picked before the flag is set; the other way round the input would never reach the
          // converter.
          const PCMBuffer* given = handedOver ? nullptr : input;
          handedOver = true;
          return given;
        });
    if (error)
      return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output->plane(0));
    out.insert(out.end(), bytes, bytes + std::size_t{output->frameLength()} * 2);
    if (status != ConverterOutputStatus::kHaveData)
      return true;
  }
}

}  // namespace

std::variant<ByteBuffer, std::string> loadVoiceAudio(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return "cannot read " + path;
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::optional<SampledAudio> audio = decodeWav(bytes);
  if (!audio)
    return path + " is not a PCM WAV file";
  const auto channels = static_cast<std::uint32_t>(audio->channels.size());
  const std::optional<AudioFormat> input =
      AudioFormat::make(SampleFormat::kFloat32, audio->sampleRate_hz, channels, false);
  const std::optional<AudioFormat> output =
      AudioFormat::make(SampleFormat::kInt16, kVoiceRate_hz, 1, false);
  std::unique_ptr<AudioConverter> converter =
      input && output ? AudioConverter::create(*input, *output) : nullptr;
  if (!converter)
    return "cannot convert " + path + " to 24 kHz mono";

  const double ratio = kVoiceRate_hz / audio->sampleRate_hz;
  // Room for one converted chunk plus 64 spare frames: a 48 kHz file has ratio 0.5 and gets 2400 +
  // 64 = 2464. If more comes out, convertInto loops.
  const auto output_frames = static_cast<std::uint32_t>(std::ceil(kChunk_frames * ratio)) + 64;
  const std::unique_ptr<PCMBuffer> chunk = PCMBuffer::create(*input, kChunk_frames);
  if (!chunk)
    return "cannot convert " + path + " to 24 kHz mono";
  ByteBuffer pcm;
  const std::uint64_t total = audio->frameCount();
  // A tenth of a second of silence after the file pushes out what the resampler holds back.
  const auto padding = static_cast<std::uint64_t>(audio->sampleRate_hz / 10);
  for (std::uint64_t at = 0; at < total + padding; at += kChunk_frames) {
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk_frames, total + padding - at));
    for (std::uint32_t c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(chunk->plane(c));
      for (std::uint32_t i = 0; i < frames; ++i) {
        // Zero past the end of the audio, so one chunk may hold the last samples and the start of
        // the padding.
        plane[i] = at + i < total ? audio->channels[c][at + i] : 0.0f;
      }
    }
    chunk->setFrameLength(frames);
    if (!convertInto(*converter, chunk.get(), output_frames, pcm)) {
      return "cannot convert " + path + " to 24 kHz mono";
    }
  }
  // Keep the file's own length: the padding only pushed the tail out.
  const auto wanted_bytes = static_cast<std::size_t>(std::ceil(total * ratio)) * 2;
  if (pcm.size() > wanted_bytes)
    pcm.resize(wanted_bytes);
  // A file without frames ends here too: its wanted size is 0, so even the converted padding was
  // cut off.
  if (pcm.empty())
    return path + " holds no audio";
  return pcm;
}

std::vector<ByteBuffer> cutIntoPackets(const ByteBuffer& pcm, std::size_t packet_bytes) {
  // Rounded down to even so that no sample is split between packets, and at least 2 so that the
  // loop below always advances.
  packet_bytes = std::max<std::size_t>(2, packet_bytes & ~std::size_t{1});
  std::vector<ByteBuffer> packets;
  const std::size_t usable = pcm.size() & ~std::size_t{1};
  for (std::size_t at = 0; at < usable; at += packet_bytes) {
    // The last packet may be shorter: 24000 bytes make 12 packets of 1920 and one of 960.
    const std::size_t length = std::min(packet_bytes, usable - at);
    packets.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                         pcm.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  return packets;
}

}  // namespace nimbel::record
