/*
 * Checks the arithmetic behind simulated audio: rendering tones and recorded samples into buffers,
 * turning a frame count into a time, and decoding WAV bytes. Rendering takes an absolute start
 * frame, so consecutive buffers join without a jump, and the tests read the result back through
 * sampleAt(), which hides sample type and layout. The WAV tests build their input with wavFile(),
 * so a case can change one header field while the rest stays consistent.
 */
#include "platform/sim/sim_signal_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace nimbel {
namespace {

// Sample `frame` of `channel` in `buffer`, whatever its layout, as a double of full scale 1.
double sampleAt(const PCMBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
  const AudioFormat& format = buffer.format();
  // Interleaved data sits in one plane, frame after frame: frame 2 of channel 1 among 3 channels
  // is at index 2 * 3 + 1 = 7. Otherwise each channel has its own plane and the frame number is
  // the index.
  const std::size_t index = format.interleaved ? frame * format.channelCount + channel : frame;
  const std::byte* plane = buffer.plane(format.interleaved ? 0 : channel);
  switch (format.sampleFormat) {
    case SampleFormat::kInt16: {
      std::int16_t s;
      // Copies the bytes out because the plane is raw bytes; reading them through a cast pointer
      // could break alignment and aliasing rules.
      std::memcpy(&s, plane + index * sizeof s, sizeof s);
      // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just below 1.
      return s / 32768.0;
    }
    case SampleFormat::kInt32: {
      std::int32_t s;
      std::memcpy(&s, plane + index * sizeof s, sizeof s);
      return s / 2147483648.0;
    }
    case SampleFormat::kFloat32: {
      float s;
      std::memcpy(&s, plane + index * sizeof s, sizeof s);
      return s;
    }
    case SampleFormat::kFloat64: {
      double s;
      std::memcpy(&s, plane + index * sizeof s, sizeof s);
      return s;
    }
  }
  // Reached only for a value outside the cases above; a function with a return type must not run
  // off its end.
  return 0;
}

struct FormatCase {
  const char* name;
  AudioFormat format;
  double tolerance;  // one step of the sample type
};

// GoogleTest finds this function through the namespace of its argument and prints the case name
// instead of the raw bytes of the struct.
void PrintTo(const FormatCase& format, std::ostream* out) {
  *out << format.name;
}

class RenderedTone : public ::testing::TestWithParam<FormatCase> {};

TEST_P(RenderedTone, HoldsTheToneInEveryChannelAndGoesOnAcrossBuffers) {
  const AudioFormat format = GetParam().format;
  SimSignal tone;
  tone.frequency_hz = 1000;
  tone.amplitude = 0.5;
  auto buffer = PCMBuffer::create(format, 300);
  ASSERT_NE(buffer, nullptr);

  // Two buffers in a row, the second from where the first ended.
  for (const std::uint64_t start : {0, 300}) {
    // A renderer that began its phase anew for each buffer would pass at 0 and fail at 300.
    ASSERT_TRUE(renderSignal(tone, start, 300, *buffer));
    ASSERT_EQ(buffer->frameLength(), 300u);
    for (std::uint32_t frame = 0; frame < 300; ++frame) {
      // The expected value uses the absolute frame, start + frame, and is the same for each
      // channel.
      const double expected =
          0.5 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(start + frame) /
                         format.sampleRateHz);
      for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
        ASSERT_NEAR(sampleAt(*buffer, channel, frame), expected, GetParam().tolerance)
            << "frame " << start + frame << " channel " << channel;
      }
    }
  }
}

// The cases cover each sample type, both layouts, and channel counts of 1, 2, 3 and 8. The
// tolerance shrinks as the sample type gets finer.
INSTANTIATE_TEST_SUITE_P(
    Formats, RenderedTone,
    ::testing::Values(
        FormatCase{"Int16Mono", {SampleFormat::kInt16, 48000, 1, false}, 1.0 / 32768},
        FormatCase{"Int16Interleaved3", {SampleFormat::kInt16, 44100, 3, true}, 1.0 / 32768},
        FormatCase{"Int32Stereo", {SampleFormat::kInt32, 16000, 2, false}, 1e-9},
        FormatCase{"Float32InterleavedStereo", {SampleFormat::kFloat32, 48000, 2, true}, 1e-7},
        FormatCase{"Float64Eight", {SampleFormat::kFloat64, 96000, 8, false}, 1e-12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RenderSignal, ClipsAtFullScaleAndRefusesMoreFramesThanFit) {
  SimSignal loud;
  loud.frequency_hz = 12000;  // a quarter of the rate: samples 0, +peak, 0, -peak
  // Twice full scale, so both peaks must be clipped rather than wrap around.
  loud.amplitude = 2.0;
  auto buffer = PCMBuffer::create({SampleFormat::kInt16, 48000, 1, true}, 4);
  ASSERT_TRUE(renderSignal(loud, 0, 4, *buffer));
  const std::int16_t* samples = buffer->int16ChannelData()[0];
  // The limits are not symmetric: 16-bit samples reach -32768 but only +32767.
  EXPECT_EQ(samples[1], 32767);
  EXPECT_EQ(samples[3], -32768);

  // The buffer holds 4 frames, so a request for 5 is refused whole, and the length from the
  // earlier call stays.
  EXPECT_FALSE(renderSignal(loud, 0, 5, *buffer));
  EXPECT_EQ(buffer->frameLength(), 4u);
}

TEST(RenderSignal, PlaysRecordedSamplesChannelByChannelAndLoops) {
  auto audio = std::make_shared<SampledAudio>();
  audio->sampleRate_hz = 8000;
  audio->channels = {{0.1f, 0.2f, 0.3f}, {-0.1f, -0.2f, -0.3f}};
  // The zeros are the tone's frequency and amplitude. They do not silence the recording, whose
  // samples come out at their own level.
  SimSignal recording{SimSignal::Kind::kSamples, 0, 0, audio};
  // Three microphone channels from two recorded ones: the third repeats the last.
  auto buffer = PCMBuffer::create({SampleFormat::kFloat32, 8000, 3, false}, 4);
  // Starts at frame 2 of a 3-frame recording, so the four frames read are 2, 0, 1 and 2.
  ASSERT_TRUE(renderSignal(recording, 2, 4, *buffer));
  const std::vector<float> first(buffer->floatChannelData()[0], buffer->floatChannelData()[0] + 4);
  const std::vector<float> third(buffer->floatChannelData()[2], buffer->floatChannelData()[2] + 4);
  EXPECT_EQ(first, (std::vector<float>{0.3f, 0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(third, (std::vector<float>{-0.3f, -0.1f, -0.2f, -0.3f}));
}

TEST(CaptureOffset, CountsFromTheWholeRunSoBuffersNeverDrift) {
  // 4096-frame buffers at 44.1 kHz last 92879818.59... ns: rounding each would drift.
  EXPECT_EQ(captureOffset_ns(4096, 44100), 92879819);
  // One hour of frames gives exactly one hour, with no rounding left over.
  EXPECT_EQ(captureOffset_ns(std::uint64_t{44100} * 3600, 44100), 3'600'000'000'000);
  // Rounding per buffer would give 38757 * 92879819 = 3,599,743,144,983 ns, which is 15,731 ns too
  // late after almost an hour.
  EXPECT_EQ(captureOffset_ns(std::uint64_t{4096} * 38757, 44100), 3'599'743'129'252);
  EXPECT_EQ(captureOffset_ns(960, 48000), 20'000'000);
  EXPECT_EQ(captureOffset_ns(0, 48000), 0);
}

// A RIFF/WAVE file around `data`.
std::string wavFile(std::uint16_t format, std::uint16_t channels, std::uint32_t rate,
                    std::uint16_t bits, const std::string& data, bool extensible = false,
                    const std::string& before = "") {
  // Writes the lowest bytes first, as RIFF wants: le(22050, 4) gives the bytes 22 56 00 00 in hex.
  auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  };
  // Bytes in one frame over the channels together: 2 channels of 16 bits give 4.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  // The extensible form puts a marker in the format field, and the real format code moves into the
  // extension below.
  std::string fmt = le(extensible ? 0xFFFE : format, 2) + le(channels, 2) + le(rate, 4) +
                    le(rate * align, 4) + le(align, 2) + le(bits, 2);
  if (extensible) {
    // The extension size of 22 does not count its own two bytes: 2 for the valid bits, 4 for the
    // channel mask and 16 for the identifier. The identifier begins with the format code; the rest
    // is filler, which the decoder is expected to accept.
    fmt += le(22, 2) + le(bits, 2) + le(0, 4) + le(format, 2) + std::string(14, '\x01');
  }
  std::string chunks = before + "fmt " + le(static_cast<std::uint32_t>(fmt.size()), 4) + fmt +
                       "data" + le(static_cast<std::uint32_t>(data.size()), 4) + data;
  // The size covers what follows it, so 4 is added for the word WAVE.
  return "RIFF" + le(static_cast<std::uint32_t>(chunks.size() + 4), 4) + "WAVE" + chunks;
}

TEST(DecodeWav, ReadsIntegerAndFloatSamplesInEveryLayoutItKnows) {
  // 16-bit stereo behind an odd-sized chunk, which is padded to an even size.
  const std::string pcm16 = std::string("\x00\x40\x00\xC0\xFF\x7F\x00\x80", 8);
  // The LIST chunk states 3 bytes but takes 4 with its padding. A decoder that stepped 3 would
  // look for the next chunk one byte early and miss the format.
  auto audio =
      decodeWav(wavFile(1, 2, 22050, 16, pcm16, false, std::string("LIST\x03\0\0\0abc\0", 12)));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->sampleRate_hz, 22050);
  ASSERT_EQ(audio->channels.size(), 2u);
  // The four samples alternate left and right: 16384, -16384, 32767, -32768. The left channel thus
  // gets the first and third.
  EXPECT_EQ(audio->channels[0], (std::vector<float>{0.5f, 32767 / 32768.0f}));
  EXPECT_EQ(audio->channels[1], (std::vector<float>{-0.5f, -1.0f}));

  const std::string pcm24 = std::string("\x00\x00\xC0", 3);
  audio = decodeWav(wavFile(1, 1, 48000, 24, pcm24, /*extensible=*/true));
  ASSERT_TRUE(audio.has_value());
  // The three bytes are 0xC00000 with the lowest first, which is -4194304 as a signed 24-bit
  // value; divided by 8388608 it is -0.5.
  EXPECT_EQ(audio->channels[0], (std::vector<float>{-0.5f}));

  float value = 0.25f;
  std::string float32(4, '\0');
  std::memcpy(float32.data(), &value, 4);
  audio = decodeWav(wavFile(3, 1, 16000, 32, float32));
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->channels[0], (std::vector<float>{0.25f}));

  // A streaming writer's unset data size: the frames that are there.
  std::string streamed = wavFile(1, 1, 8000, 16, std::string("\x00\x20\x00\x10", 4));
  // The file ends with the 4-byte data size and 4 bytes of samples, so the size begins 8 from the
  // end. The new value claims far more data than there is.
  streamed.replace(streamed.size() - 8, 4, "\xFF\xFF\xFF\xFF");
  audio = decodeWav(streamed);
  ASSERT_TRUE(audio.has_value());
  // 0x2000 is 8192 and 0x1000 is 4096; over 32768 they give 0.25 and 0.125.
  EXPECT_EQ(audio->channels[0], (std::vector<float>{0.25f, 0.125f}));
}

TEST(DecodeWav, RefusesWhatItCannotPlay) {
  // Four bytes make whole frames at these sample sizes, so the cases that use them are refused for
  // their header and not for lack of data.
  const std::string frame(4, '\x01');
  for (const std::string& bytes : {
           // The explicit length of 12 keeps the zero bytes, at which a plain literal would end.
           std::string(), std::string("RIFF\0\0\0\0WAVE", 12),  // no chunks
           wavFile(1, 1, 8000, 16, "").substr(0, 30),           // cut inside fmt
           wavFile(1, 1, 8000, 8, frame),                       // 8-bit
           wavFile(3, 1, 8000, 16, frame),                      // 16-bit float
           wavFile(2, 1, 8000, 16, frame),                      // ADPCM
           wavFile(1, 0, 8000, 16, frame),                      // no channels
           wavFile(1, 1, 0, 16, frame),                         // no rate
           wavFile(1, 1, 8000, 16, ""),                         // no frame
           "RIFX" + wavFile(1, 1, 8000, 16, frame).substr(4),   // big-endian
       }) {
    // Prints the bytes in escaped form, so a failing case can be told apart despite its zero
    // bytes.
    EXPECT_FALSE(decodeWav(bytes).has_value()) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace nimbel
