// The recorder's pure parts: WAV files, the level meter, frame-number gaps, track alignment,
// packets, options.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "platform/sim/sim_signal_source.h"
#include "recorder/level_meter.h"
#include "recorder/record_options.h"
#include "recorder/sequence_gaps.h"
#include "recorder/track_aligner.h"
#include "recorder/voice_packets.h"
#include "recorder/wav_file.h"

namespace nimbel::record {
namespace {

// Binary mode keeps the bytes exact where text mode would translate line ends. A file that can't
// be opened yields an empty string, so the size checks in the tests catch it.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Builds the value from the highest byte down: 24 00 00 00 in hex gives 0x24, which is 36. The
// cast to an unsigned byte matters where char is signed, since a byte such as 0x80 would otherwise
// be sign-extended and overwrite the upper bits. Nothing checks the range, so callers need at
// least four bytes from `at` on.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Lays samples out low byte first, whatever the host's byte order: 1000 (0x03e8) becomes e8 03 and
// -32768 becomes 00 80. The tests feed the meter, the files and the aligner through it.
ByteBuffer pcm(const std::vector<std::int16_t>& samples) {
  ByteBuffer bytes;
  for (std::int16_t s : samples) {
    bytes.push_back(static_cast<std::uint8_t>(s & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((static_cast<std::uint16_t>(s) >> 8) & 0xff));
  }
  return bytes;
}

// Gives each test its own folder. The process id keeps test processes running side by side apart,
// and the test name separates tests within one process.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbel-record-unit-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Only joins the names; the file, and any folder within `name`, is not created.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

using WavFileTest = TempDir;

TEST_F(WavFileTest, IsAValidFileAfterEveryAppendAndReadsBackItsSamples) {
  const std::string file_path = path("a.wav");
  auto file = WavFile::create(file_path, 16000);
  ASSERT_TRUE(file);
  // Valid with no samples: the header alone, data size 0.
  std::string bytes = readFile(file_path);
  // Must be an ASSERT: the substr and le32 calls below index into the header and need all 44
  // bytes.
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own eight bytes, so an empty file has 44 - 8 = 36.
  // The data size at offset 40 counts the sample bytes alone.
  EXPECT_EQ(le32(bytes, 4), 36u);
  EXPECT_EQ(le32(bytes, 40), 0u);

  // The three calls add 4, 2 and 1 samples: 8 + 4 + 2 = 14 bytes, the figure checked in both size
  // fields below.
  ASSERT_TRUE(file->append(pcm({0, 32767, -32768, 1000})));
  ASSERT_TRUE(file->appendSilence(2));
  ASSERT_TRUE(file->append(ByteBuffer{0x01, 0x02, 0x03}));  // the odd byte is left out
  // Checked while the file is still open: the sizes are patched as it goes.
  bytes = readFile(file_path);
  ASSERT_EQ(bytes.size(), 44u + 14u);
  EXPECT_EQ(le32(bytes, 4), 36u + 14u);
  EXPECT_EQ(le32(bytes, 40), 14u);

  const auto audio = decodeWav(bytes);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->sampleRate_hz, 16000);
  ASSERT_EQ(audio->channels.size(), 1u);
  // Dividing by 32768 makes -32768 exactly -1.0 while 32767 stays just under 1.0. The divisor is a
  // power of two, so the floats are exact and can be compared with ==. The last entry is the pair
  // 01 02 read low byte first.
  const std::vector<float> expected = {0.0f, 32767 / 32768.0f, -1.0f, 1000 / 32768.0f, 0.0f,
                                       0.0f, 0x0201 / 32768.0f};
  EXPECT_EQ(audio->channels[0], expected);

  // Silence longer than the chunks it is written in.
  ASSERT_TRUE(file->appendSilence(40000));
  bytes = readFile(file_path);
  // 40000 samples take 80000 bytes, so the data size grows from 14 to 80014, which also needs more
  // than 16 bits of the size field.
  ASSERT_EQ(bytes.size(), 44u + 14u + 80000u);
  EXPECT_EQ(le32(bytes, 40), 80014u);
  // The search starts at 58, just past the header and the first 14 bytes of samples; npos means
  // that every byte from there to the end is zero.
  EXPECT_EQ(bytes.find_first_not_of('\0', 44 + 14), std::string::npos);
}

TEST_F(WavFileTest, HeaderFieldsDescribe16BitPcm) {
  const auto h = wavHeader(3200, 16000, 1, 16);
  const std::string bytes(h.begin(), h.end());
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 16), 16u);               // fmt size
  // Two 16-bit fields share this 32-bit read: the format is in the low half, the channel count in
  // the high half. Offset 32 is read the same way, with block align low and bits per sample high.
  EXPECT_EQ(le32(bytes, 20) & 0xffff, 1u);       // PCM
  EXPECT_EQ(le32(bytes, 20) >> 16, 1u);          // channels
  EXPECT_EQ(le32(bytes, 24), 16000u);            // rate
  // 16000 samples a second times 1 channel times 2 bytes.
  EXPECT_EQ(le32(bytes, 28), 32000u);            // bytes a second
  EXPECT_EQ(le32(bytes, 32), 2u | (16u << 16));  // block align, bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
}

// Creation makes no parent folders; it reports the failure through its empty result.
TEST_F(WavFileTest, CannotBeCreatedInAMissingFolder) {
  EXPECT_FALSE(WavFile::create(path("missing/a.wav"), 16000));
}

TEST(LevelMeter, ReadsPeakAndRmsInDbfs) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    double peak_dbfs;
    double rms_dbfs;
  };
  std::vector<std::int16_t> sine;
  // At 16 samples a cycle the crest falls exactly on a sample (i = 4), so the peak is the full
  // 16384. The 1600 samples are 100 whole cycles, so no partial cycle skews the RMS.
  for (int i = 0; i < 1600; ++i) {
    sine.push_back(static_cast<std::int16_t>(
        std::lround(16384 * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0))));
  }
  // Levels are relative to 32768. Half scale is 20 * log10(0.5) = -6.02 dB, and a sine's RMS lies
  // 3.01 dB below its peak. One sample of 0.5 among four has an RMS of sqrt(0.25 / 4) = 0.25,
  // which is -12.04 dB.
  const Case cases[] = {
      {"full-scale square", {-32768, -32768, -32768, -32768}, 0.0, 0.0},
      {"half-scale sine", sine, -6.02, -9.03},
      {"one loud sample in quiet", {0, 0, 0, 16384}, -6.02, -12.04},
  };
  for (const Case& c : cases) {
    LevelMeter meter;
    meter.add(pcm(c.samples));
    const auto levels = meter.take();
    ASSERT_TRUE(levels) << c.name;
    EXPECT_NEAR(levels->peak_dbfs, c.peak_dbfs, 0.01) << c.name;
    EXPECT_NEAR(levels->rms_dbfs, c.rms_dbfs, 0.01) << c.name;
  }
}

// Keeps two states apart: no samples since the last take() gives no levels at all, while zero
// samples give levels of minus infinity, the logarithm of zero.
TEST(LevelMeter, SilenceIsMinusInfinityAndNothingArrivedIsNothing) {
  LevelMeter meter;
  EXPECT_FALSE(meter.take());
  meter.add(pcm({0, 0, 0}));
  const auto levels = meter.take();
  ASSERT_TRUE(levels);
  EXPECT_TRUE(std::isinf(levels->peak_dbfs) && levels->peak_dbfs < 0);
  char text[16];
  // The leading space pads the text to five characters, the width of "-12.0", so that the columns
  // of a meter line stay put.
  EXPECT_STREQ(formatDbfs(levels->rms_dbfs, text), " -inf");
  EXPECT_STREQ(formatDbfs(-12.04, text), "-12.0");
  // take() starts afresh.
  EXPECT_FALSE(meter.take());
}

// A meter line ends before the terminal's last column whatever its width, keeping as much as
// fits: a line that wraps makes every redraw of the meters scroll the screen.
TEST(MeterLine, FitsTheTerminalWidthKeepingWhatFits) {
  // The full line is 77 characters long, so it fits in 78 columns but not in 77, as the last
  // column must stay free. The next form drops the units and the frame count for 52 characters,
  // and the one after is 30 long, which is why 30 columns already gets the shorter name and peak.
  // A width of 0 sets no limit.
  const MeterReading reading{"microphone", " 0:04.2", Levels{-12.04, -15.0}, 40, 2};
  const struct {
    std::size_t columns;
    const char* line;
  } cases[] = {
      {0, "microphone  0:04.2  peak -12.0 dBFS  rms -15.0 dBFS  frames     40  missing 2"},
      {200, "microphone  0:04.2  peak -12.0 dBFS  rms -15.0 dBFS  frames     40  missing 2"},
      {78, "microphone  0:04.2  peak -12.0 dBFS  rms -15.0 dBFS  frames     40  missing 2"},
      {77, "microphone  0:04.2  peak -12.0  rms -15.0  missing 2"},
      {60, "microphone  0:04.2  peak -12.0  rms -15.0  missing 2"},
      {40, "microphone  0:04.2  peak -12.0"},
      {30, "microphone -12.0"},
      {12, "microphone "},
      {1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMeterLine(reading, c.columns), c.line) << c.columns << " columns";
  }
  // Silence and a long run keep their own widths within the limit.
  const MeterReading quiet{"system", "12:00.0", Levels{}, 7200, 123456};
  // Strictly less than, for the same free last column. The reading has wide figures and default
  // levels, which print as "-inf".
  for (const std::size_t columns : {80u, 60u, 40u, 20u}) {
    EXPECT_LT(formatMeterLine(quiet, columns).size(), columns) << columns << " columns";
  }
  EXPECT_EQ(formatMeterLine(quiet, 40), "system     12:00.0  peak  -inf");
}

TEST(SequenceGaps, CountsTheFramesThatNeverArrived) {
  SequenceGaps gaps;
  // Each pair is a frame number and the gap it should report. Going from 1 to 4 skips 2 and 3, and
  // from 6 to 10 skips 7, 8 and 9. The late 3 reports nothing and does not move the highest number
  // back, or else 6 would report a gap after it.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> steps = {
      {0, 0}, {1, 0}, {4, 2}, {5, 0}, {3, 0} /* late: out of order */, {6, 0}, {10, 3}};
  for (const auto& [sequence, missing] : steps) {
    EXPECT_EQ(gaps.observe(sequence), missing) << "sequence " << sequence;
  }
  EXPECT_EQ(gaps.received(), 7u);
  // 2 + 3. The late arrival of 3 does not lower the total, although that frame was counted as
  // missing when 4 came; it is counted as received and as out of order too.
  EXPECT_EQ(gaps.missing(), 5u);
  EXPECT_EQ(gaps.outOfOrder(), 1u);

  SequenceGaps late;  // a stream whose first frames were dropped
  // Numbering is taken to start at 0, so frames 0, 1 and 2 are missing.
  EXPECT_EQ(late.observe(3), 3u);
}

// A track in memory; refuses writes beyond `capacity_samples`.
struct MemorySink : TrackSink {
  std::vector<std::int16_t> samples;
  // The default never refuses in practice; a test lowers it to make a write fail.
  std::size_t capacity_samples = SIZE_MAX;
  bool append(const ByteBuffer& pcm16le) override {
    // Checked before anything is stored, so a refused write leaves the track as it was instead of
    // half written.
    if (samples.size() + pcm16le.size() / 2 > capacity_samples)
      return false;
    for (std::size_t i = 0; i + 1 < pcm16le.size(); i += 2)
      samples.push_back(static_cast<std::int16_t>(pcm16le[i] | (pcm16le[i + 1] << 8)));
    return true;
  }
  bool appendSilence(std::uint64_t count) override {
    if (samples.size() + count > capacity_samples)
      return false;
    samples.insert(samples.end(), count, 0);
    return true;
  }
};

// A track as runs of equal samples: "0*800 1*1600".
std::string runs(const std::vector<std::int16_t>& samples) {
  std::ostringstream text;
  // The loop advances only through `i = end`. That always moves on, because a sample equals itself
  // and `end` passes `i` at least once. Neighbouring frames of equal value merge into one run, so
  // frames need different values to be told apart.
  for (std::size_t i = 0; i < samples.size();) {
    std::size_t end = i;
    while (end < samples.size() && samples[end] == samples[i])
      ++end;
    text << (i > 0 ? " " : "") << samples[i] << "*" << end - i;
    i = end;
  }
  return text.str();
}

// One frame sent to the aligner: every sample holds `value`, so that the runs show where each
// frame (or what is left of it) landed.
struct SentFrame {
  std::size_t track;
  std::optional<double> captureTime_ms;  // nothing: a frame without a capture time
  std::int16_t value;
  // 16 samples a millisecond, the scale for all the expected runs below.
  std::size_t samples = 1600;  // 100 ms
  // Used only for a frame without a capture time; send() drops it for a timed one.
  std::uint64_t missingBefore_samples = 0;
};

void send(TrackAligner& aligner, const SentFrame& frame) {
  const ByteBuffer bytes = pcm(std::vector<std::int16_t>(frame.samples, frame.value));
  if (frame.captureTime_ms)
    aligner.placeStamped(frame.track, *frame.captureTime_ms, bytes);
  else
    aligner.appendUnstamped(frame.track, bytes, frame.missingBefore_samples);
}

// Two tracks (microphone 0, system 1), the frames in arrival order, the tracks after finish().
TEST(TrackAligner, PlacesFramesByCaptureTime) {
  struct Case {
    const char* name;
    std::vector<SentFrame> frames;
    std::string microphone, system;
    // Counts restarts of the timeline, not the first stretch: a track whose times stay believable
    // has 0.
    std::uint64_t microphoneSegments = 0;
  };
  // Expected runs are times from the origin times 16. In the late start, 50 ms gives 800 zeros in
  // front, and the system track ends at 250 ms against 300, so 800 follow. In the burst, the track
  // stands at 200 ms when the frame for 400 comes: 3200 zeros. It then stands at 500, so the frame
  // at 450 loses its first 800 samples, as does the one at 500; the second frame at 500 ends at
  // 600, already written, and vanishes.
  const Case cases[] = {
      {"a late start begins with silence; the shorter track is padded at the end",
       {{0, 0, 1}, {0, 100, 2}, {1, 50, 11}, {0, 200, 3}, {1, 150, 12}},
       "1*1600 2*1600 3*1600",
       "0*800 11*1600 12*1600 0*800"},
      {"a late start shorter than the tolerance is still placed exactly",
       {{0, 10, 1}, {1, 13, 11}},
       "1*1600 0*48",
       "0*48 11*1600"},
      {"the earliest first time is the origin, even when its frame arrives later",
       {{0, 100, 1}, {0, 200, 2}, {1, 80, 11}},
       "0*320 1*1600 2*1600",
       "11*1600 0*1920"},
      {"after the hold, a source that started before the origin loses what came before",
       {{0, 0, 1, 16000} /* one second: the hold ends */, {1, -130, 11}, {1, -30, 12}},
       "1*16000",
       "12*1120 0*14880"},
      {"a hole (a dropped frame) is silence",
       {{0, 0, 1}, {0, 100, 2}, {0, 300, 3}, {1, 0, 11}, {1, 100, 12}, {1, 200, 13}},
       "1*1600 2*1600 0*1600 3*1600",
       "11*1600 12*1600 13*1600 0*1600"},
      {"jitter within the tolerance, fractional times, is left alone",
       {{0, 0, 1}, {0, 109.5, 2}, {0, 191.25, 3}, {0, 300.0625, 4}, {1, 0, 11}},
       "1*1600 2*1600 3*1600 4*1600",
       "11*1600 0*4800"},
      {"a catch-up burst after a stall: the hole is silence, the overlaps are cut",
       {{0, 0, 1},
        {0, 100, 2},
        {0, 400, 3},
        {0, 450, 4},
        {0, 500, 5},
        {0, 500, 6},
        {0, 600, 7},
        {1, 0, 11}},
       "1*1600 2*1600 0*3200 3*1600 4*800 5*800 7*1600",
       "11*1600 0*9600"},
      {"times going back start a new segment that later holes count from",
       {{0, 1000, 1}, {0, 1100, 2}, {0, 0, 3}, {0, 100, 4}, {0, 300, 5}, {1, 1000, 11}},
       "1*1600 2*1600 3*1600 4*1600 0*1600 5*1600",
       "11*1600 0*8000",
       1},
      {"a source that starts more than a minute late, while another records, is silence first",
       {{0, 0, 1, 70 * 16000}, {1, 65000, 11}},
       "1*1120000",
       "0*1040000 11*1600 0*78400"},
      {"a jump of more than a minute beyond every track is not believed",
       {{0, 0, 1}, {0, 100, 2}, {0, 100000, 3}, {0, 100100, 4}, {1, 0, 11}},
       "1*1600 2*1600 3*1600 4*1600",
       "11*1600 0*4800",
       1},
      {"a frame without a time follows on; the next timed frame continues from it",
       {{0, 0, 1}, {1, 0, 11}, {0, std::nullopt, 2}, {0, 900, 3}, {0, 1100, 4}},
       "1*1600 2*1600 3*1600 0*1600 4*1600",
       "11*1600 0*6400"},
      {"without times: missing frames are silence, nothing is padded",
       {{0, std::nullopt, 1},
        {1, std::nullopt, 11},
        {0, std::nullopt, 2, 1600, 3200},
        {0, std::nullopt, 3, 1600, 60 * 16000 + 1} /* too long to be a drop */},
       "1*1600 0*3200 2*1600 3*1600",
       "11*1600"},
  };
  for (const Case& c : cases) {
    MemorySink microphone, system;
    // The aligner is given pointers to the sinks, so they are declared first and outlive it.
    TrackAligner aligner({&microphone, &system});
    for (const SentFrame& frame : c.frames)
      send(aligner, frame);
    // Needed before the tracks are compared: it writes out frames still held and pads the shorter
    // timed track to the length of the longer.
    aligner.finish();
    EXPECT_EQ(runs(microphone.samples), c.microphone) << c.name;
    EXPECT_EQ(runs(system.samples), c.system) << c.name;
    // Inserted silence counts as written, so the figure equals the track's whole length.
    EXPECT_EQ(aligner.figures(0).written_samples, microphone.samples.size()) << c.name;
    EXPECT_EQ(aligner.figures(0).segments, c.microphoneSegments) << c.name;
  }
}

TEST(TrackAligner, HoldsFramesUntilEverySourceSentOrOneSecondIsHeld) {
  {
    MemorySink microphone, system;
    TrackAligner aligner({&microphone, &system});
    send(aligner, {0, 500, 1});
    send(aligner, {0, 600, 2});
    // The system track has sent nothing yet, so the origin is still open and neither track may be
    // written.
    EXPECT_TRUE(microphone.samples.empty());
    EXPECT_FALSE(aligner.origin_ms());
    // The last source to report ends the hold. The origin is the earlier of 500 and 650, and the
    // system track gets (650 - 500) * 16 = 2400 zeros in front.
    send(aligner, {1, 650, 11});
    EXPECT_EQ(aligner.origin_ms(), 500);
    EXPECT_EQ(runs(microphone.samples), "1*1600 2*1600");
    EXPECT_EQ(runs(system.samples), "0*2400 11*1600");
  }
  {
    MemorySink microphone, system;
    TrackAligner aligner({&microphone, &system});
    // Nine frames are 900 ms, just short of the limit. Track 1 stays quiet throughout, so only the
    // held length can end the wait.
    for (int i = 0; i < 9; ++i)
      send(aligner, {0, 100.0 * i, 1});
    EXPECT_TRUE(microphone.samples.empty());
    send(aligner, {0, 900, 1});  // one second held
    EXPECT_EQ(microphone.samples.size(), 16000u);
    send(aligner, {0, 1000, 2});  // and from now on written as it comes
    EXPECT_EQ(microphone.samples.size(), 17600u);
  }
}

TEST(TrackAligner, AFailedWriteStopsThatTrackOnly) {
  MemorySink microphone, system;
  // Room for the first frame of 1600 but not for a second, which would make 3200.
  microphone.capacity_samples = 2000;
  TrackAligner aligner({&microphone, &system});
  for (int i = 0; i < 4; ++i) {
    send(aligner, {0, 100.0 * i, 1});
    send(aligner, {1, 100.0 * i, 11});
  }
  aligner.finish();
  EXPECT_TRUE(aligner.figures(0).failed);
  EXPECT_FALSE(aligner.figures(1).failed);
  // Neither the later frames nor the padding in finish() add to the failed track, while the other
  // one gets all four of its frames.
  EXPECT_EQ(microphone.samples.size(), 1600u);
  EXPECT_EQ(runs(system.samples), "11*6400");
}

using VoicePacketsTest = TempDir;

TEST_F(VoicePacketsTest, AStereo48kFileBecomes24kMonoPacketsOfAtMost1920Bytes) {
  // 0.5 s of a 1 kHz tone at 48 kHz stereo, 16-bit, written with our own writer's header.
  const std::string file_path = path("tone.wav");
  {
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 24000; ++i) {
      const auto s = static_cast<std::int16_t>(
          std::lround(8000 * std::sin(2 * std::numbers::pi * 1000 * i / 48000.0)));
      // Both channels carry the same sample, so mixing them down to mono keeps the tone.
      samples.push_back(s);
      samples.push_back(s);
    }
    const ByteBuffer body = pcm(samples);
    const auto header = wavHeader(static_cast<std::uint32_t>(body.size()), 48000, 2, 16);
    // The stream lives in this inner block so that it is flushed and closed before
    // loadVoiceAudio() reads the file.
    std::ofstream out(file_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size());
    out.write(reinterpret_cast<const char*>(body.data()),
              static_cast<std::streamsize>(body.size()));
  }
  const auto loaded = loadVoiceAudio(file_path);
  // The error text is fetched only when the assertion fails; on success the variant holds no
  // string and std::get would throw.
  ASSERT_TRUE(std::holds_alternative<ByteBuffer>(loaded)) << std::get<std::string>(loaded);
  const ByteBuffer& audio = std::get<ByteBuffer>(loaded);
  EXPECT_EQ(audio.size(), 12000u * 2);  // 0.5 s at 24 kHz

  // The tone survives: correlate with 1 kHz at 24 kHz over the middle.
  double re = 0, im = 0, energy = 0;
  // Leaves out the first and last 100 ms, where resampling has no neighbouring samples on one
  // side. The 7200 samples are 300 whole cycles of 24, so the sine and cosine sums don't disturb
  // each other.
  for (std::size_t i = 2400; i < 9600; ++i) {
    const double s = static_cast<std::int16_t>(audio[2 * i] | (audio[2 * i + 1] << 8));
    re += s * std::cos(2 * std::numbers::pi * 1000 * i / 24000.0);
    im += s * std::sin(2 * std::numbers::pi * 1000 * i / 24000.0);
    energy += s * s;
  }
  // For a pure tone of amplitude A over N samples, re² + im² is (A * N / 2)² and the energy is A²
  // * N / 2, so the ratio is 1 whatever the phase or loudness. Noise or other frequencies add
  // energy only and pull it down.
  EXPECT_GT((re * re + im * im) / (energy * 7200 / 2), 0.99);

  const auto packets = cutIntoPackets(audio);
  ASSERT_EQ(packets.size(), 13u);  // 24000 bytes: 12 of 1920 and one of 960
  EXPECT_EQ(packets.front().size(), 1920u);
  // The last packet keeps its short length; it is not padded to 1920.
  EXPECT_EQ(packets.back().size(), 960u);
}

TEST_F(VoicePacketsTest, MissingAndForeignFilesAreRefused) {
  EXPECT_TRUE(std::holds_alternative<std::string>(loadVoiceAudio(path("none.wav"))));
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load below.
  std::ofstream(path("text.wav")) << "not a wav file";
  EXPECT_TRUE(std::holds_alternative<std::string>(loadVoiceAudio(path("text.wav"))));
}

TEST(RecordOptions, ParsesTheCommandLine) {
  using Action = ParsedArguments::Action;
  struct Case {
    std::vector<std::string> arguments;
    Action action;
  };
  // The arguments come without the program name. A value may follow its option or be joined with
  // "=", but a flag such as --raw takes none. "nan" needs its own case because it compares false
  // with every number, so a plain test for zero or less would let it through.
  const Case cases[] = {
      {{}, Action::kRecord},
      {{"--mode", "voice-duplex", "--play", "x.wav", "--seconds=2.5", "--raw"}, Action::kRecord},
      {{"--capture", "/bin/cat", "--out", "here/take"}, Action::kRecord},
      {{"--help"}, Action::kHelp},
      {{"--mode", "mic-only", "-h"}, Action::kHelp},
      {{"--version"}, Action::kVersion},
      {{"--bogus"}, Action::kUsageError},
      {{"extra"}, Action::kUsageError},
      {{"--mode", "loud"}, Action::kUsageError},
      {{"--mode"}, Action::kUsageError},
      {{"--seconds", "0"}, Action::kUsageError},
      {{"--seconds", "-1"}, Action::kUsageError},
      {{"--seconds", "5s"}, Action::kUsageError},
      {{"--seconds", "nan"}, Action::kUsageError},
      {{"--out="}, Action::kUsageError},
      {{"--raw=yes"}, Action::kUsageError},
      {{"--play", "x.wav"}, Action::kUsageError},  // only in voice-duplex
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments)
      joined += a + " ";
    const ParsedArguments parsed = parseArguments(c.arguments);
    EXPECT_EQ(parsed.action, c.action) << joined;
    // The error text is set for usage errors and for nothing else, so an empty one goes with every
    // other action.
    EXPECT_EQ(parsed.error.empty(), c.action != Action::kUsageError) << joined;
  }

  const auto parsed = parseArguments(
      {"--mode", "voice-duplex", "--play", "x.wav", "--seconds=2.5", "--raw", "--out", "take"});
  EXPECT_EQ(parsed.options.mode, CaptureMode::kVoiceDuplex);
  EXPECT_EQ(parsed.options.playPath, "x.wav");
  // 2.5 has an exact binary form, so == is enough.
  EXPECT_EQ(parsed.options.seconds, 2.5);
  EXPECT_TRUE(parsed.options.raw);
  EXPECT_EQ(parsed.options.outPrefix, "take");
}

}  // namespace
}  // namespace nimbel::record
