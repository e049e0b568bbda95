#include "audio/pcm_frame_accumulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "common/base64.h"
#include "writer_fixture.h"

namespace nimbel {
namespace {

using nlohmann::json;
using testing::WriterFixture;

// `count` bytes counting up from `first` (mod 256), so every byte shows where it came from.
ByteBuffer run(std::size_t count, std::uint8_t first = 0) {
  ByteBuffer bytes(count);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

ByteBuffer concat(const ByteBuffer& a, const ByteBuffer& b) {
  ByteBuffer joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

ByteBuffer dataOf(const json& frame) {
  return decodeBase64Strict(frame.at("data").get<std::string>()).value();
}

std::vector<std::int64_t> sequencesOf(const std::vector<json>& frames) {
  std::vector<std::int64_t> sequences;
  for (const auto& frame : frames)
    sequences.push_back(frame.at("sequence").get<std::int64_t>());
  return sequences;
}

TEST(PCMFrameAccumulator, AFrameIsOneSevenKeyAudioFrameMessage) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  const ByteBuffer bytes = run(640, 7);
  EXPECT_EQ(accumulator.append(bytes, "system", *f.writer), 1);
  f.queue->runAll();
  const auto lines = f.output->lines();
  ASSERT_EQ(lines.size(), 1u);
  const json frame = json::parse(lines[0]);
  EXPECT_EQ(frame, json({{"type", "audio_frame"},
                         {"source", "system"},
                         {"sequence", 0},
                         {"sampleRate", 16000},
                         {"channels", 1},
                         {"encoding", "pcm_s16le"},
                         {"data", encodeBase64(bytes)}}));
  EXPECT_EQ(frame.at("data").get<std::string>().size(), 856u);
}

TEST(PCMFrameAccumulator, BytesCarryOverBetweenAppendsAndOneAppendCanCutSeveralFrames) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(3200);
  const ByteBuffer first = run(3000, 1);
  const ByteBuffer second = run(500, 101);
  const ByteBuffer third = run(7000, 211);
  EXPECT_EQ(accumulator.append({}, "microphone", *f.writer), 0);
  EXPECT_EQ(accumulator.append(first, "microphone", *f.writer), 0);
  EXPECT_TRUE(f.written().empty());

  EXPECT_EQ(accumulator.append(second, "microphone", *f.writer), 1);
  // 300 bytes of `second` are left; with `third` they make two frames and leave 900.
  EXPECT_EQ(accumulator.append(third, "microphone", *f.writer), 2);
  EXPECT_EQ(accumulator.append(run(2300), "microphone", *f.writer), 1);

  const ByteBuffer all = concat(concat(concat(first, second), third), run(2300));
  const auto frames = f.written();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(sequencesOf(frames), (std::vector<std::int64_t>{0, 1, 2, 3}));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(dataOf(frames[i]), ByteBuffer(all.begin() + 3200 * i, all.begin() + 3200 * (i + 1)))
        << "frame " << i;
  }
}

TEST(PCMFrameAccumulator, FramesWithoutAFreeSlotAreDroppedButCountedAndNumbered) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  // Nothing is written until the queue runs, so the 32 slots stay taken.
  EXPECT_EQ(accumulator.append(run(640 * 34), "microphone", *f.writer), 34);
  EXPECT_EQ(f.queue->pendingCount(), 32u);
  EXPECT_EQ(sequencesOf(f.written()).back(), 31);

  // Writing gave the slots back; the next frame carries the next unused number.
  EXPECT_EQ(accumulator.append(run(640), "microphone", *f.writer), 1);
  const auto frames = f.written();
  ASSERT_EQ(frames.size(), 33u);
  EXPECT_EQ(frames.back().at("sequence"), 34);
}

TEST(PCMFrameAccumulator, ResetDropsThePartFrameAndTheNumberingGoesOn) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  EXPECT_EQ(accumulator.append(run(700), "microphone", *f.writer), 1);
  accumulator.reset();
  const ByteBuffer fresh = run(640, 99);
  EXPECT_EQ(accumulator.append(fresh, "microphone", *f.writer), 1);
  const auto frames = f.written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].at("sequence"), 1);
  EXPECT_EQ(dataOf(frames[1]), fresh);
}

TEST(PCMFrameAccumulator, ResetFromAnotherThreadNeverTearsAFrame) {
  // Appends of half a frame each, every byte the index of its append: with append and reset
  // never overlapping, each frame holds two consecutive appends whatever the resets drop.
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  constexpr int kAppends = 2000;
  std::atomic<bool> done = false;
  std::thread capture([&] {
    for (int i = 0; i < kAppends; ++i) {
      accumulator.append(ByteBuffer(320, static_cast<std::uint8_t>(i)), "microphone", *f.writer);
    }
    done = true;
  });
  while (!done) {
    accumulator.reset();
    f.queue->runAll();
  }
  capture.join();
  for (const auto& frame : f.written()) {
    const ByteBuffer data = dataOf(frame);
    ASSERT_EQ(data.size(), 640u);
    EXPECT_EQ(ByteBuffer(data.begin(), data.begin() + 320), ByteBuffer(320, data[0]));
    EXPECT_EQ(ByteBuffer(data.begin() + 320, data.end()),
              ByteBuffer(320, static_cast<std::uint8_t>(data[0] + 1)));
  }
}

std::vector<json> framesOf(WriterFixture& f) {
  f.queue->runAll();
  std::vector<json> frames;
  for (const auto& line : f.output->lines())
    frames.push_back(json::parse(line));
  return frames;
}

// 640-byte frames are 20 ms; 32 bytes are one millisecond at 16 kHz.
TEST(PCMFrameAccumulator, StampedFramesCarryTheirFirstSamplesTime) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  // 960 bytes captured at 100 ms: a frame at 100, and 320 bytes (10 ms) left at 120.
  EXPECT_EQ(accumulator.append(run(960), "microphone", *f.writer, 100.0), 1);
  // The next chunk says it began at 131.25 ms: the carried frame keeps its own start, the
  // frame that begins 320 bytes into the chunk counts from the chunk's time.
  EXPECT_EQ(accumulator.append(run(1280), "microphone", *f.writer, 131.25), 2);
  const std::vector<json> frames = framesOf(f);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].at("captureTimeMs").get<double>(), 100.0);
  EXPECT_EQ(frames[1].at("captureTimeMs").get<double>(), 120.0);
  EXPECT_EQ(frames[2].at("captureTimeMs").get<double>(), 141.3);  // 141.25, to 0.1 ms
}

TEST(PCMFrameAccumulator, StampsNeverGoBackNorBelowZeroAndStartAgainPerCapture) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  accumulator.append(run(640), "system", *f.writer, -5.0);
  accumulator.append(run(640), "system", *f.writer, 50.0);
  accumulator.append(run(640), "system", *f.writer, 30.0);  // behind the last frame
  accumulator.reset();
  accumulator.resetTimes();  // a new capture counts from its own start
  accumulator.append(run(640), "system", *f.writer, 2.0);
  std::vector<double> times;
  for (const json& frame : framesOf(f))
    times.push_back(frame.at("captureTimeMs").get<double>());
  EXPECT_EQ(times, (std::vector<double>{0.0, 50.0, 50.0, 2.0}));
}

TEST(PCMFrameAccumulator, UnstampedFramesAreTheSevenKeysOnly) {
  WriterFixture f;
  PCMFrameAccumulator accumulator(640);
  accumulator.append(run(640), "system", *f.writer, 10.0);
  accumulator.append(run(640), "system", *f.writer);
  const std::vector<json> frames = framesOf(f);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].contains("captureTimeMs"));
  EXPECT_FALSE(frames[1].contains("captureTimeMs"));
  EXPECT_EQ(frames[1].size(), 7u);
}

}  // namespace
}  // namespace nimbel
