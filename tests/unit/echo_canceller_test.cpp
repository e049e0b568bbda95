// The echo canceller's units on recorded speech: two LibriVox utterances of Debian's
// pocketsphinx-testdata, one as the far end (what the engine plays), one as the near speaker,
// mixed into a microphone through a simulated echo path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/convergence_guard.h"
#include "platform/pulse/double_talk_detector.h"
#include "platform/pulse/echo_chain.h"
#include "platform/pulse/echo_delay_estimator.h"
#include "platform/pulse/echo_presence_detector.h"
#include "platform/pulse/far_end_history.h"
#include "platform/pulse/linear_echo_filter.h"
#include "platform/pulse/residual_echo_suppressor.h"
#include "platform/pulse/voice_processor.h"

namespace nimbel::pulse {
namespace {

constexpr std::size_t kChunk = 160;  // 10 ms at 16 kHz
const std::string kLibriVox = "/usr/share/pocketsphinx/test/data/librivox/";

// A 16 kHz 16-bit mono WAV file's samples, scaled to an RMS of `rms`.
std::vector<float> recording(const std::string& name, double rms = 0.1) {
  std::ifstream in(kLibriVox + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  const std::string data = "data";
  const auto at = std::search(bytes.begin(), bytes.end(), data.begin(), data.end());
  if (at == bytes.end()) {
    return samples;
  }
  for (auto it = at + 8; it + 1 < bytes.end(); it += 2) {
    samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(*it) | (*(it + 1) << 8)) /
                      32768.0f);
  }
  double sum = 0;
  for (const float s : samples) {
    sum += double(s) * s;
  }
  const auto scale = static_cast<float>(rms / std::sqrt(sum / double(samples.size())));
  for (float& s : samples) {
    s *= scale;
  }
  return samples;
}

double meanSquare(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) {
    sum += double(x[i]) * x[i];
  }
  return to > from ? sum / double(to - from) : 0.0;
}

double decibels(double ratio) {
  return 10 * std::log10(std::max(ratio, 1e-30));
}

// Correlation of `x` with `reference` over [from, to), at lag 0.
double correlation(const std::vector<float>& x, const std::vector<float>& reference,
                   std::size_t from, std::size_t to) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = from; i < to && i < x.size() && i < reference.size(); ++i) {
    xy += double(x[i]) * reference[i];
    xx += double(x[i]) * x[i];
    yy += double(reference[i]) * reference[i];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    far_ = recording("sense_and_sensibility_01_austen_64kb-0870.wav");
    near_ = recording("sense_and_sensibility_01_austen_64kb-0890.wav");
    if (far_.empty() || near_.empty()) {
      GTEST_SKIP() << "pocketsphinx-testdata is not installed";
    }
  }
  std::vector<float> far_, near_;
};

// ---- linear filter ----

struct EchoPath {
  const char* name;
  std::vector<std::pair<int, float>> taps;  // (delay in samples, gain)
};

std::vector<float> throughPath(const std::vector<float>& far, const EchoPath& path) {
  std::vector<float> echo(far.size(), 0.0f);
  for (const auto& [delay, gain] : path.taps) {
    for (std::size_t i = static_cast<std::size_t>(delay); i < far.size(); ++i) {
      echo[i] += gain * far[i - static_cast<std::size_t>(delay)];
    }
  }
  return echo;
}

TEST_F(Recordings, LinearFilterLearnsEchoPathsWithinItsSpanAndPassesTheNearSpeaker) {
  const EchoPath paths[] = {
      {"direct, unity gain", {{0, 1.0f}}},
      {"60 ms, half gain", {{960, 0.5f}}},
      {"two reflections", {{480, 0.8f}, {1440, -0.3f}}},
  };
  for (const EchoPath& path : paths) {
    SCOPED_TRACE(path.name);
    LinearEchoFilter filter(kChunk, 12);
    const std::vector<float> echo = throughPath(far_, path);
    std::vector<float> error(far_.size()), estimate(far_.size());
    // The far end alone, then again with the near speaker talking over it, the filter held
    // while they do.
    for (std::size_t at = 0; at + kChunk <= far_.size(); at += kChunk) {
      filter.process(echo.data() + at, far_.data() + at, error.data() + at, estimate.data() + at);
      filter.learn(1.0f);
    }
    const std::size_t end = far_.size() - far_.size() % kChunk;
    EXPECT_GE(decibels(meanSquare(echo, end - 32000, end) / meanSquare(error, end - 32000, end)),
              25.0)
        << "echo left over the last two seconds";

    std::vector<float> mic(echo);
    for (std::size_t i = 0; i < near_.size() && i < mic.size(); ++i) {
      mic[i] += near_[i];
    }
    for (std::size_t at = 0; at + kChunk <= mic.size(); at += kChunk) {
      filter.process(mic.data() + at, far_.data() + at, error.data() + at, estimate.data() + at);
      filter.learn(0.0f);
    }
    const std::size_t talk = std::min(near_.size(), end);
    EXPECT_GE(correlation(error, near_, 0, talk), 0.97) << "the near speaker in double talk";
  }
}

TEST_F(Recordings, LinearFilterWithSilentFarEndPassesTheMicrophoneUnchanged) {
  LinearEchoFilter filter(kChunk, 12);
  const std::vector<float> silence(kChunk, 0.0f);
  std::vector<float> error(kChunk), estimate(kChunk);
  for (std::size_t at = 0; at + kChunk <= near_.size(); at += kChunk) {
    filter.process(near_.data() + at, silence.data(), error.data(), estimate.data());
    filter.learn(1.0f);
    for (std::size_t i = 0; i < kChunk; ++i) {
      ASSERT_EQ(error[i], near_[at + i]);
    }
  }
}

// ---- delay from the signals ----

// The far end as the engine writes it (16 kHz here, in irregular blocks ahead of what is heard)
// and a microphone hearing it through `taps` after `delay_frames`, which grows by `shift_frames`
// at `shiftAt` (a playback underrun), with a near speaker and noise. Per 10 ms chunk, the
// estimator's offset afterwards.
struct DelayRun {
  std::vector<std::optional<std::int64_t>> offsets;
  int moves = 0;
};
DelayRun runDelay(const std::vector<float>& far, const std::vector<float>& near, std::size_t nearAt,
                  std::int64_t delay_frames, std::vector<std::pair<int, float>> taps,
                  std::size_t shiftAt = SIZE_MAX, std::int64_t shift_frames = 0) {
  EchoDelayEstimator estimator(EchoDelayEstimator::Settings{});
  FarEndHistory history(16000, 16000, 16000 * 2);
  DelayRun run;
  const std::size_t total = far.size() + 16000;
  std::vector<float> mic(kChunk);
  std::size_t written = 0;
  std::uint32_t noise = 12345;
  const std::vector<float> zeros(400, 0.0f);
  for (std::size_t n = 0; n + kChunk <= total; n += kChunk) {
    // Written 40 to 90 ms ahead, in blocks of 80 to 400 frames.
    while (written < n + 640 + (n / kChunk % 5) * 160) {
      const std::size_t block = 80 + (written * 7 % 5) * 80;
      history.add(written + block <= far.size() ? far.data() + written : zeros.data(), block);
      written += block;
    }
    for (std::size_t i = 0; i < kChunk; ++i) {
      const std::size_t at = n + i;
      const std::int64_t delay = delay_frames + (at >= shiftAt ? shift_frames : 0);
      float sample = 0.0f;
      for (const auto& [tap, gain] : taps) {
        const std::int64_t from = static_cast<std::int64_t>(at) - delay - tap;
        if (from >= 0 && from < static_cast<std::int64_t>(far.size())) {
          sample += gain * far[static_cast<std::size_t>(from)];
        }
      }
      if (at >= nearAt && at - nearAt < near.size()) {
        sample += near[at - nearAt];
      }
      noise = noise * 1664525u + 1013904223u;
      sample += 1e-3f * (static_cast<float>(noise >> 8) / float(1 << 24) - 0.5f);  // -65 dBFS
      mic[i] = sample;
    }
    run.moves += estimator.observe(mic.data(), kChunk, history) ? 1 : 0;
    run.offsets.push_back(estimator.offset_frames());
  }
  return run;
}

TEST_F(Recordings, DelayEstimateFindsTheEchoInTheSignalsAndFollowsItsMoves) {
  std::vector<float> far(far_);
  far.insert(far.end(), far_.begin(), far_.end());
  const std::size_t half = far_.size();
  const std::vector<std::pair<int, float>> loopback{{0, 1.0f}};
  // A small room: direct sound, reflections and a polarity the loudspeaker turned.
  const std::vector<std::pair<int, float>> room{{0, -0.5f}, {37, 0.3f}, {211, -0.2f}, {613, 0.1f}};
  struct Case {
    const char* name;
    std::int64_t delay_frames;
    std::vector<std::pair<int, float>> taps;
    bool nearTalks;  // over the far end's second half, at its level
    std::size_t shiftAt;
    std::int64_t shift_frames;
  };
  const Case cases[] = {
      {"loopback, 30 ms", 483, loopback, false, SIZE_MAX, 0},
      {"a room, 250 ms", 4000, room, false, SIZE_MAX, 0},
      {"loopback, 0 dB double talk", 483, loopback, true, SIZE_MAX, 0},
      {"an underrun moves the echo 330 ms later", 483, loopback, false, half, 5280},
      {"an underrun in a room, during double talk", 1200, room, true, half + 8000, 720},
      {"recording dropped 100 ms: the echo comes earlier", 2400, loopback, false, half, -1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DelayRun run = runDelay(far, c.nearTalks ? near_ : std::vector<float>{}, half,
                                  c.delay_frames, c.taps, c.shiftAt, c.shift_frames);
    // Set within the first second of far speech, by the signals alone.
    ASSERT_TRUE(run.offsets[100].has_value());
    EXPECT_NEAR(double(*run.offsets[100]), double(-c.delay_frames), 8);
    // Moved once more after a shift, within a second of it; never otherwise.
    const std::int64_t expected = -(c.delay_frames + c.shift_frames);
    EXPECT_EQ(run.moves, c.shiftAt == SIZE_MAX ? 1 : 2);
    ASSERT_TRUE(run.offsets.back().has_value());
    EXPECT_NEAR(double(*run.offsets.back()), double(expected), 8);
    if (c.shiftAt != SIZE_MAX) {
      const std::size_t settled = c.shiftAt / kChunk + 100;
      ASSERT_TRUE(run.offsets[settled].has_value());
      EXPECT_NEAR(double(*run.offsets[settled]), double(expected), 8) << "a second after the shift";
    }
  }
}

TEST_F(Recordings, DelayEstimateStaysUnsetWithoutAnEcho) {
  const std::vector<float> silent(far_.size(), 0.0f);
  struct Case {
    const char* name;
    const std::vector<float>& far;
    std::vector<std::pair<int, float>> taps;
  };
  const Case cases[] = {
      {"a microphone that hears a speaker but not the far end", far_, {}},
      {"a silent far end", silent, {{0, 1.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DelayRun run = runDelay(c.far, near_, 0, 480, c.taps);
    EXPECT_EQ(run.moves, 0);
    EXPECT_FALSE(run.offsets.back().has_value());
  }
}

TEST(FarEndHistory, KeepsThePlayedAudioAtTheNearRateByPosition) {
  FarEndHistory history(24000, 16000, 1600);
  std::vector<float> played(2400, 0.0f);
  for (std::size_t i = 0; i < played.size(); ++i) {
    played[i] = static_cast<float>(std::sin(2 * M_PI * 500.0 * double(i) / 24000.0));
  }
  history.add(played.data(), played.size());
  // 100 ms at 16 kHz, less what the resampler holds back (positions start with the first
  // played frame).
  EXPECT_NEAR(history.end_frames(), 1600 - 24, 24);
  std::vector<float> read(160);
  history.read(800, read.data(), read.size());
  double sum = 0;
  for (const float s : read) {
    sum += double(s) * s;
  }
  EXPECT_NEAR(sum / 160, 0.5, 0.05) << "the tone, at its level";
  history.read(history.end_frames(), read.data(), read.size());
  EXPECT_EQ(read, std::vector<float>(160, 0.0f)) << "what was not played yet is silence";
  history.read(-160, read.data(), read.size());
  EXPECT_EQ(read, std::vector<float>(160, 0.0f)) << "before the start too";
  history.add(played.data(), played.size());
  history.read(0, read.data(), read.size());
  EXPECT_EQ(read, std::vector<float>(160, 0.0f)) << "what the history no longer holds";
}

// ---- suppression ----

TEST(ResidualEchoSuppressor, GainFollowsTheErrorAgainstTheExpectedResidual) {
  struct Case {
    const char* name;
    double errorPower, expectedResidual;
    bool echoPossible, nearRecently;
    float minGain, maxGain;
  };
  const Case cases[] = {
      {"no echo possible", 1e-4, 1e-3, false, false, 1.0f, 1.0f},
      {"only echo left", 1e-4, 1e-4, true, false, 0.0f, 1e-5f},
      {"a near speaker far above the residual", 1e-2, 1e-5, true, true, 0.99f, 1.0f},
      {"eased while the near speaker talks", 1e-4, 1e-4, true, true, 0.5f, 0.51f},
      {"silence with echo possible", 0.0, 1e-6, true, false, 0.0f, 1e-5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResidualEchoSuppressor suppressor(-120, -6);
    std::vector<float> chunk(kChunk, 1.0f);
    // Twice: the gain glides to its target over the first chunk.
    suppressor.process(chunk.data(), chunk.size(), c.errorPower, c.expectedResidual, c.echoPossible,
                       c.nearRecently);
    std::fill(chunk.begin(), chunk.end(), 1.0f);
    suppressor.process(chunk.data(), chunk.size(), c.errorPower, c.expectedResidual, c.echoPossible,
                       c.nearRecently);
    EXPECT_GE(chunk.back(), c.minGain);
    EXPECT_LE(chunk.front(), c.maxGain);
  }
}

TEST(ConvergenceGuard, SilencesTheFarEndsEchoUntilTheFilterTakesItDown) {
  ConvergenceGuard guard(ConvergenceGuard::Settings{.convergedChunks = 5, .tailChunks = 3});
  const std::vector<float> loud(kChunk, 0.1f), quiet(kChunk, 0.001f), silent(kChunk, 0.0f);
  const auto observe = [&](const std::vector<float>& far, const std::vector<float>& residual) {
    return guard.observe(far.data(), loud.data(), residual.data(), kChunk);
  };
  EXPECT_EQ(observe(silent, loud), 1.0f) << "no far end: nothing to guard";
  EXPECT_LT(observe(loud, loud), 1e-5f) << "far end playing, nothing cancelled yet";
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(observe(silent, loud), 1e-5f) << "the echo's tail, chunk " << i;
  }
  EXPECT_EQ(observe(silent, loud), 1.0f) << "past the tail";
  int converging_chunks = 0;
  while (observe(loud, quiet) < 1.0f && converging_chunks < 100) {
    ++converging_chunks;
  }
  // 40 dB down: the smoothed residual falls past 20 dB in about 20 chunks, five more confirm.
  EXPECT_GE(converging_chunks, 5);
  EXPECT_LE(converging_chunks, 30);
  EXPECT_EQ(observe(loud, loud), 1.0f) << "converged stays converged";
  guard.reset();
  EXPECT_LT(observe(loud, loud), 1e-5f) << "after a reset it guards again";
}

TEST(DoubleTalkDetector, NearSpeakerIsAnErrorAboveTheLearntLeak) {
  DoubleTalkDetector detector(10);
  // Far end alone with a converged filter that leaves 30 dB: the leak is learnt.
  for (int i = 0; i < 200; ++i) {
    const auto verdict = detector.observe(1e-2, 1e-2, 1e-2, 1e-5, true);
    ASSERT_FALSE(verdict.nearActive);
  }
  EXPECT_NEAR(decibels(detector.leak()), -30.0, 1.0);
  struct Case {
    const char* name;
    double far, mic, echo, error;
    bool nearActive;
  };
  const Case cases[] = {
      {"echo as learnt", 1e-2, 1e-2, 1e-2, 1e-5, false},
      {"a near speaker at the echo's level", 1e-2, 2e-2, 1e-2, 1e-2, true},
      {"a near speaker 20 dB under the echo", 1e-2, 1e-2, 1e-2, 1e-4, false},
      {"an error the microphone does not hold", 1e-2, 1e-5, 1e-3, 1e-4, false},
      {"noise under -70 dBFS", 1e-2, 1e-2, 1e-2, 5e-8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoubleTalkDetector copy = detector;
    EXPECT_EQ(copy.observe(c.far, c.mic, c.echo, c.error, true).nearActive, c.nearActive);
  }
  auto verdict = detector.observe(1e-2, 2e-2, 1e-2, 1e-2, true);
  EXPECT_LT(verdict.adaptation, 0.1f) << "learning slows while the near speaker talks";
  verdict = detector.observe(1e-2, 1e-2, 1e-2, 1e-5, true);
  EXPECT_TRUE(verdict.nearRecently) << "and stays slow between their words";
  EXPECT_FALSE(detector.observe(0, 0, 0, 0, true).echoPossible == false)
      << "within the tail, echo is still possible";
}

// ---- the whole chain ----

// How the echo comes to be heard `shift_ms` later from `shiftAt` on.
enum class Move {
  kWritesStall,  // our writes stall (the playback ran dry here)
  kHeardLater,   // the writes go on; what follows them is heard later, with no gap
  kDryLoopback,  // a loopback or device on the server ran dry: silence, then the rest later
  kToldStall,    // the server ran out of our playback: silence, told as the clock stands still
  kToldStallAndDryLoopback,  // as kToldStall, and a loopback starved with it adds 24 ms, untold
};
constexpr int kUntoldBesideStall_ms = 24;
// The processor as the engine drives it: far end written 5 ms ahead of the microphone's
// fragments (20 ms each), which hear it `delay_ms` after it was written; from `shiftAt` the
// echo moves as `move` says. Where it is told, the chain is told fragment by fragment.
struct ChainRun {
  std::vector<float> mic, processed;
};
constexpr std::size_t kStallToldAhead = 800;
ChainRun runChain(const std::vector<float>& far16, const std::vector<float>& near,
                  std::size_t nearAt, int delay_ms, std::size_t shiftAt = SIZE_MAX,
                  int shift_ms = 0, float echoGain = 1.0f, Move move = Move::kWritesStall) {
  const bool writesStall = move == Move::kWritesStall;
  const bool toldStall = move == Move::kToldStall || move == Move::kToldStallAndDryLoopback;
  const int untold_ms = move == Move::kToldStallAndDryLoopback ? kUntoldBesideStall_ms : 0;
  const bool silentGap = toldStall || move == Move::kDryLoopback;
  auto voice = std::make_unique<EchoChain>(16000, 16000);
  ChainRun run;
  run.mic.assign(std::max(far16.size(), nearAt + near.size()) + 8000, 0.0f);
  const std::size_t total = run.mic.size();
  std::size_t written = 0;
  const std::vector<float> zeros(160, 0.0f);
  for (std::size_t n = 0; n < total; n += 320) {
    const std::size_t end = std::min(total, n + 320);
    // A stall of the writes (the playback running dry) delays everything after it.
    const std::size_t stalled =
        writesStall && end > shiftAt
            ? std::min(end - shiftAt, static_cast<std::size_t>(shift_ms) * 16)
            : 0;
    while (written < end + 80 - stalled) {
      const float* block = written + 160 <= far16.size() ? far16.data() + written : zeros.data();
      voice->addFarEnd(block, 160);
      written += 160;
    }
    const std::size_t gapEnd =
        shiftAt == SIZE_MAX ? SIZE_MAX : shiftAt + std::size_t(shift_ms) * 16;
    for (std::size_t i = n; i < end; ++i) {
      const std::size_t delay =
          static_cast<std::size_t>((delay_ms + (i >= shiftAt ? shift_ms + untold_ms : 0)) * 16);
      const bool silent = silentGap && i >= shiftAt && i < gapEnd;
      run.mic[i] =
          (!silent && i >= delay && i - delay < far16.size() ? echoGain * far16[i - delay] : 0.0f) +
          (i >= nearAt && i - nearAt < near.size() ? near[i - nearAt] : 0.0f);
    }
    // The stall is told as the playback clock stands still, before the microphone hears it
    // (here 50 ms: the playback's and the recording's latencies).
    const std::size_t toldFrom = n + kStallToldAhead, toldTo = end + kStallToldAhead;
    if (toldStall && toldTo > shiftAt && toldFrom < gapEnd) {
      // The playback clock stands where the stall began; far and near share the rate here.
      const std::size_t stalledAt = shiftAt - static_cast<std::size_t>(delay_ms) * 16;
      voice->playbackHeardLater(
          std::int64_t(std::min(toldTo, gapEnd) - std::max(toldFrom, shiftAt)) * 1000000 / 16000,
          std::int64_t(written) - std::int64_t(stalledAt));
    }
    voice->addNearEnd(run.mic.data() + n, end - n);
    run.processed.insert(run.processed.end(), voice->output().begin(), voice->output().end());
    voice->output().clear();
  }
  return run;
}

TEST_F(Recordings, ChainKeepsEchoOutFromTheFirstChunkAndLetsTheNearSpeakerThrough) {
  // The far end twice over, so that the filter has converged for the second half.
  std::vector<float> far(far_);
  far.insert(far.end(), far_.begin(), far_.end());
  const std::size_t second = far_.size();
  struct Case {
    const char* name;
    int delay_ms;
    std::size_t shiftAt;
    int shift_ms;
    Move move = Move::kWritesStall;
  };
  const Case cases[] = {
      {"loopback, 30 ms", 30, SIZE_MAX, 0},
      {"heard 12 ms after it was written", 12, SIZE_MAX, 0},
      {"a room's 70 ms", 70, SIZE_MAX, 0},
      {"playback stalled 45 ms mid-way", 30, second / 2, 45},
      {"playback stalled 330 ms mid-way", 30, second / 2, 330},
      {"heard 45 ms later mid-way, without a gap", 30, second / 2, 45, Move::kHeardLater},
      {"heard 3 ms later mid-way, within the filter's lead", 30, second / 2, 3, Move::kHeardLater},
      {"a loopback on the server ran dry 30 ms", 30, second / 2, 30, Move::kDryLoopback},
      {"a loopback on the server ran dry 250 ms", 30, second / 2, 250, Move::kDryLoopback},
      {"the server ran out of our playback for 120 ms, told", 30, second / 2, 120,
       Move::kToldStall},
      {"the server ran out of our playback for 600 ms, told", 30, second / 2, 600,
       Move::kToldStall},
      {"told of 120 ms, and a loopback ran dry beside it", 30, second / 2, 120,
       Move::kToldStallAndDryLoopback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainRun echoOnly = runChain(far, {}, 0, c.delay_ms, c.shiftAt, c.shift_ms, 1.0f, c.move);
    // Every 100 ms window from the first: 30 dB under the raw echo, or under -50 dBFS; after
    // the playback moved, the echo comes back for less than a second.
    std::size_t leakySinceShift_ms = 0;
    for (std::size_t at = 0; at + 1600 <= echoOnly.processed.size(); at += 1600) {
      const double out = meanSquare(echoOnly.processed, at, at + 1600);
      const double raw = meanSquare(echoOnly.mic, at, at + 1600);
      if (decibels(out) < -50 || decibels(raw / out) >= 30) {
        continue;
      }
      // A gap is silence: the echo comes back where it ends.
      const bool gap = c.move != Move::kWritesStall && c.move != Move::kHeardLater;
      const std::size_t movedAt = c.shiftAt + (gap ? static_cast<std::size_t>(c.shift_ms) * 16 : 0);
      ASSERT_TRUE(at + 1600 > movedAt && at < movedAt + 16000)
          << "window at " << at / 16 << " ms: " << decibels(out) << " dBFS, " << decibels(raw / out)
          << " dB under the echo";
      leakySinceShift_ms += 100;
    }
    // A stall the chain was told of lets at most one window through, where its end is heard; a
    // silence where the filter expects echo gives a move away before anything leaks.
    const bool untold = c.move == Move::kDryLoopback || c.move == Move::kToldStallAndDryLoopback;
    EXPECT_LE(leakySinceShift_ms, untold ? 0u : c.move == Move::kToldStall ? 100u : 900u);
    // The second time round, the near speaker talks over it and keeps most of their voice.
    const ChainRun talk =
        runChain(far, near_, second, c.delay_ms, c.shiftAt, c.shift_ms, 1.0f, c.move);
    std::vector<float> spoken(second, 0.0f);
    spoken.insert(spoken.end(), near_.begin(), near_.end());
    double best = 0;
    for (std::size_t lag = 0; lag <= 480; lag += 8) {
      std::vector<float> shifted(lag, 0.0f);
      shifted.insert(shifted.end(), spoken.begin(), spoken.end());
      best = std::max(best, correlation(talk.processed, shifted, second, second + near_.size()));
    }
    // 0.91 to 0.96 here; webrtc's own suppression left 0.42 on the sound server.
    EXPECT_GE(best, 0.8) << "near speaker in double talk";
  }
}

TEST_F(Recordings, ChainPassesTheNearSpeakerWhenTheMicrophoneNeverHearsTheFarEnd) {
  // Headphones: the near speaker talks from the start while the far end plays, unheard.
  std::vector<float> far(far_);
  far.insert(far.end(), far_.begin(), far_.end());
  const ChainRun run = runChain(far, near_, 0, 30, SIZE_MAX, 0, 0.0f);
  EXPECT_LT(meanSquare(run.processed, 0, 16000), 1e-12) << "muted while no echo is known";
  // From four seconds on, the near speaker as spoken.
  EXPECT_GT(correlation(run.processed, run.mic, 64000, near_.size()), 0.99);
}

// ---- headphones: a microphone that does not hear the far end ----

// A microphone hearing the far end 30 ms after it was written, through a small room, while
// `speakersFrom <= at < speakersUntil` (headphones otherwise), the near speaker from `nearAt`,
// and noise at -65 dBFS.
std::vector<float> listening(const std::vector<float>& far, const std::vector<float>& near,
                             std::size_t nearAt, std::size_t speakersFrom,
                             std::size_t speakersUntil = SIZE_MAX, float echoGain = 1.0f) {
  const std::vector<std::pair<std::size_t, float>> room{{480, 0.8f}, {517, 0.3f}, {691, -0.2f}};
  std::vector<float> mic(std::max(far.size(), nearAt + near.size()), 0.0f);
  std::uint32_t noise = 12345;
  for (std::size_t at = 0; at < mic.size(); ++at) {
    if (at >= speakersFrom && at < speakersUntil) {
      for (const auto& [delay, gain] : room) {
        if (at >= delay && at - delay < far.size()) {
          mic[at] += echoGain * gain * far[at - delay];
        }
      }
    }
    if (at >= nearAt && at - nearAt < near.size()) {
      mic[at] += near[at - nearAt];
    }
    noise = noise * 1664525u + 1013904223u;
    mic[at] += 1e-3f * (static_cast<float>(noise >> 8) / float(1 << 24) - 0.5f);
  }
  return mic;
}

TEST_F(Recordings, EchoPresenceFollowsWhetherTheMicrophoneHearsTheFarEnd) {
  std::vector<float> far(far_);
  far.insert(far.end(), far_.begin(), far_.end());
  constexpr std::size_t kSwitch = 4 * 16000;
  constexpr std::size_t kNever = SIZE_MAX;
  struct Case {
    const char* name;
    bool nearTalks;  // from the first chunk, at the far end's level
    std::size_t speakersFrom, speakersUntil;
    float echoGain = 1.0f;
  };
  const Case cases[] = {
      {"headphones, the user talks over the far end from the start", true, kNever, kNever},
      {"headphones, the user silent", false, kNever, kNever},
      {"speakers", false, 0, kNever},
      {"speakers, the user talks over the far end from the start", true, 0, kNever},
      {"speakers 12 dB under the user talking from the start", true, 0, kNever, 0.3f},
      {"speakers heard 30 dB down", false, 0, kNever, 0.03f},
      {"headphones, then speakers", true, kSwitch, kNever},
      {"speakers, then headphones", false, 0, kSwitch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> mic = listening(far, c.nearTalks ? near_ : std::vector<float>{}, 0,
                                             c.speakersFrom, c.speakersUntil, c.echoGain);
    EchoPresenceDetector detector(
        EchoPresenceDetector::Settings{.nearRate_hz = 16000, .farRate_hz = 16000});
    std::vector<std::size_t> changes;  // where the verdict changed
    bool absent = false;
    for (std::size_t at = 0; at + kChunk <= far.size(); at += kChunk) {
      detector.addFarEnd(far.data() + at, kChunk);
      detector.observe(mic.data() + at, kChunk);
      if (detector.echoAbsent() != absent) {
        absent = detector.echoAbsent();
        changes.push_back(at);
      }
    }
    // Taken as present until found absent; each change of the headphones followed once: absent
    // within a second of the start, or two and a half once an echo was heard, and present again
    // within half a second.
    std::vector<std::size_t> expected;
    if (c.speakersFrom != 0) {
      expected.push_back(0);
    }
    if (c.speakersFrom == kSwitch || c.speakersUntil == kSwitch) {
      expected.push_back(kSwitch);
    }
    ASSERT_EQ(changes.size(), expected.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
      const bool toAbsent = i % 2 == 0;
      EXPECT_GE(changes[i], expected[i]);
      const std::size_t allowed = !toAbsent ? 8000 : expected[i] == 0 ? 16000 : 40000;
      EXPECT_LE(changes[i], expected[i] + allowed)
          << (toAbsent ? "absent" : "present") << " at " << changes[i] / 16 << " ms";
    }
  }
}

// The engine's voice processing with either canceller, the far end written just before the
// microphone chunk that may hear it.
std::vector<float> processVoice(VoiceProcessor::Canceller canceller, const std::vector<float>& far,
                                const std::vector<float>& mic) {
  std::string error;
  auto voice = VoiceProcessor::create(16000, 16000, canceller, error);
  EXPECT_NE(voice, nullptr) << error;
  std::vector<float> processed;
  const std::vector<float> silence(kChunk, 0.0f);
  for (std::size_t at = 0; voice && at + kChunk <= mic.size(); at += kChunk) {
    voice->addFarEnd(at + kChunk <= far.size() ? far.data() + at : silence.data(), kChunk);
    voice->addNearEnd(mic.data() + at, kChunk, 30);
    processed.insert(processed.end(), voice->output().begin(), voice->output().end());
    voice->output().clear();
  }
  return processed;
}

// Every 100 ms window from `from` on: 30 dB under the raw echo, or under -50 dBFS.
void expectNoEchoLeak(const std::vector<float>& echo, const std::vector<float>& processed,
                      std::size_t from) {
  for (std::size_t at = from; at + 1600 <= processed.size(); at += 1600) {
    const double out = meanSquare(processed, at, at + 1600);
    const double raw = meanSquare(echo, at, at + 1600);
    EXPECT_TRUE(decibels(out) < -50 || decibels(raw / out) >= 30)
        << "window at " << at / 16 << " ms: " << decibels(out) << " dBFS, " << decibels(raw / out)
        << " dB under the echo";
  }
}

const std::pair<const char*, VoiceProcessor::Canceller> kCancellers[] = {
    {"webrtc", VoiceProcessor::Canceller::kWebrtc}, {"chain", VoiceProcessor::Canceller::kChain}};

TEST_F(Recordings, VoiceLetsAHeadphoneUserTalkOverTheFarEnd) {
  // The user talks from the first chunk, over the far end they hear in their headphones.
  const std::vector<float> mic = listening(far_, near_, 0, SIZE_MAX);
  for (const auto& [name, canceller] : kCancellers) {
    SCOPED_TRACE(name);
    const std::vector<float> processed = processVoice(canceller, far_, mic);
    // The same microphone with nothing played: what noise suppression leaves of the user.
    const std::vector<float> alone =
        processVoice(canceller, std::vector<float>(far_.size(), 0.0f), mic);
    // From the first 100 ms window on, the user comes through within 6 dB of that (about
    // 0.9 s: the first window of half a second, then eight 50 ms apart that find no echo).
    std::size_t through = near_.size();
    for (std::size_t at = near_.size() - near_.size() % 1600; at >= 1600; at -= 1600) {
      const std::size_t from = at - 1600;
      const double user = meanSquare(alone, from, at);
      if (decibels(user) > -60 && decibels(meanSquare(processed, from, at) / user) < -6) {
        break;
      }
      through = from;
    }
    EXPECT_LE(through, 16000u) << "the user comes through from " << through / 16 << " ms";
    double best = 0;
    for (std::size_t lag = 0; lag <= 320; ++lag) {
      std::vector<float> spoken(lag, 0.0f);
      spoken.insert(spoken.end(), near_.begin(), near_.end());
      best = std::max(best, correlation(processed, spoken, 16000, near_.size()));
    }
    // 0.77, as with nothing played: noise suppression takes the rest.
    EXPECT_GT(best, 0.7);
  }
}

TEST_F(Recordings, VoiceKeepsTheEchoOutOfSpeakersAndOfHeadphonesTakenOff) {
  std::vector<float> far(far_);
  far.insert(far.end(), far_.begin(), far_.end());
  struct Case {
    const char* name;
    std::size_t speakersFrom;
    std::size_t guardedFrom;  // where every window must be free of echo
  };
  const Case cases[] = {
      {"speakers from the first chunk", 0, 0},
      // Headphones taken off 4 s in: the echo is kept out again within a second.
      {"headphones, then speakers", 4 * 16000, 5 * 16000},
  };
  for (const auto& [name, canceller] : kCancellers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ", " + c.name);
      const std::vector<float> echo = listening(far, {}, 0, c.speakersFrom);
      expectNoEchoLeak(echo, processVoice(canceller, far, echo), c.guardedFrom);
    }
  }
}

}  // namespace
}  // namespace nimbel::pulse
