#include "duplex/duplex_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/real_serial_queue.h"
#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"
#include "platform/sim/sim_microphone_stream.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using Fate = SimVoicePlayer::Fate;

struct Report {
  std::string state;
  std::int64_t responseId;
  std::optional<std::int64_t> playbackId;
  std::optional<double> elapsedMs;
  friend bool operator==(const Report&, const Report&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Report& r) {
    out << r.state << " " << r.responseId;
    if (r.playbackId)
      out << " playback " << *r.playbackId;
    if (r.elapsedMs)
      out << " elapsed " << *r.elapsedMs;
    return out;
  }
};
using Reports = std::vector<Report>;

Report playing(std::int64_t response, std::int64_t packet) {
  return {"playing", response, packet, std::nullopt};
}
Report drained(std::int64_t response, std::int64_t packet) {
  return {"drained", response, packet, std::nullopt};
}
// The test clock stands still unless told to step, so a stop takes 0 ms.
Report stopped(std::int64_t response, double elapsedMs = 0.0) {
  return {"stopped", response, std::nullopt, elapsedMs};
}

// Every `nowNanoseconds()` is `step_ns` later than the one before.
class SteppingClock final : public Clock {
 public:
  std::int64_t nowNanoseconds() const override { return now_ns_ += step_ns; }
  std::int64_t step_ns = 0;

 private:
  mutable std::int64_t now_ns_ = 0;
};

// 16-bit little-endian samples, all `value`.
ByteBuffer pcm(std::size_t bytes, std::int16_t value = 0) {
  ByteBuffer out(bytes);
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xff);
    out[i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  }
  return out;
}

constexpr auto kPacketDuration = 40ms;  // 1920 bytes at 24 kHz

// Voice processing on, as a voice-duplex capture asks for it: the stream has its voice player.
SimMicrophoneStream& withVoice(SimMicrophoneStream& stream) {
  stream.enableVoiceProcessing();
  return stream;
}
void startStream(SimMicrophoneStream& stream) {
  stream.start(960, [](const PCMBuffer&, const AudioTime&) {});
}

// A player on a started simulated microphone stream. Completions go from the simulated voice
// player to a manual "platform thread" queue, and from there to the manual main queue.
class DuplexPlayerTest : public ::testing::Test {
 protected:
  DuplexPlayerTest() {
    player = std::make_unique<DuplexPlayer>(*withVoice(stream).voicePlayer(), mainQueue, stopClock,
                                            kMacOSWording, record());
    startStream(stream);
  }

  DuplexPlayer::Report record() {
    return [this](std::string_view state, std::int64_t responseId,
                  std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs) {
      reports.push_back({std::string(state), responseId, playbackId, elapsedMs});
    };
  }
  void play(std::int64_t response, std::int64_t packet, std::size_t bytes = 1920) {
    player->play(pcm(bytes), 24000, response, packet);
  }
  // Delivers the completions of everything heard so far.
  void deliver() {
    platformThread.runAll();
    mainQueue.runUntilIdle();
  }
  void hear(std::chrono::nanoseconds duration) {
    mainQueue.advance(duration);
    deliver();
  }
  Reports takeReports() { return std::exchange(reports, {}); }
  SimVoicePlayer& node() { return *stream.simVoicePlayer(); }

  ManualMainQueue mainQueue;
  ManualSerialQueue platformThread;
  SteppingClock stopClock;
  SimMicrophoneStream stream{mainQueue, mainQueue, platformThread};
  Reports reports;
  std::unique_ptr<DuplexPlayer> player;
};

// The platform brings the voice to the output device's format: the player schedules 24 kHz mono
// whatever the device takes.
TEST(DuplexPlayerCreation, SchedulesTheVoiceFormatWhateverTheOutputsFormat) {
  ManualMainQueue mainQueue;
  ManualSerialQueue platformThread;
  SimMicrophoneStream stream(mainQueue, mainQueue, platformThread);
  stream.setOutputFormat({SampleFormat::kFloat32, 44100.0, 2, false});

  DuplexPlayer player(*withVoice(stream).voicePlayer(), mainQueue, mainQueue, kMacOSWording,
                      [](auto...) {});
  EXPECT_TRUE(stream.simVoicePlayer()->buffers().empty()) << "creation schedules nothing";
  startStream(stream);
  player.play(pcm(480), 24000, 1, 1);
  ASSERT_EQ(stream.simVoicePlayer()->buffers().size(), 1u);
  EXPECT_EQ(stream.simVoicePlayer()->buffers()[0].format, *AudioFormat::standard(24000.0, 1));
}

TEST(DuplexPlayerCreation, UnusableOutputFormatFailsInThePlatformsWords) {
  PlatformWording wording = kMacOSWording;
  wording.outputFormatUnavailable = "<no output format>";
  const AudioFormat unusable[] = {
      {SampleFormat::kFloat32, 0.0, 2, false},
      {SampleFormat::kFloat32, -48000.0, 2, false},
      {SampleFormat::kFloat32, std::numeric_limits<double>::quiet_NaN(), 2, false},
      {SampleFormat::kFloat32, 48000.0, 0, false},
  };
  for (const AudioFormat& format : unusable) {
    SCOPED_TRACE(::testing::Message() << format.sampleRateHz << " Hz, " << format.channelCount);
    ManualMainQueue mainQueue;
    ManualSerialQueue platformThread;
    SimMicrophoneStream stream(mainQueue, mainQueue, platformThread);
    stream.setOutputFormat(format);
    try {
      DuplexPlayer player(*withVoice(stream).voicePlayer(), mainQueue, mainQueue, wording,
                          [](auto...) {});
      ADD_FAILURE() << "creation should fail";
    } catch (const DuplexPlayer::OutputFormatUnavailable& error) {
      EXPECT_STREQ(error.what(), "<no output format>");
    }
    EXPECT_TRUE(stream.simVoicePlayer()->buffers().empty());
  }
}

TEST_F(DuplexPlayerTest, FirstPacketPlaysWithoutStoppingTheNodeAndDrainsOnceHeard) {
  play(1, 11, DuplexPlayer::kMaxPacketBytes);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 11)}));
  EXPECT_EQ(node().stopCount(), 0);
  EXPECT_TRUE(node().isPlaying());
  ASSERT_EQ(node().buffers().size(), 1u);
  EXPECT_EQ(node().buffers()[0].format, *AudioFormat::standard(24000.0, 1));
  EXPECT_EQ(node().buffers()[0].channels[0].size(), 960u);

  hear(kPacketDuration - 1ns);
  EXPECT_TRUE(takeReports().empty());
  hear(1ns);
  EXPECT_EQ(takeReports(), (Reports{drained(1, 11)}));
}

// A device change stops the stream before the service hears of it and replaces stream and
// player; a packet in between must not play on the stopped stream.
TEST_F(DuplexPlayerTest, PacketOnAStreamStoppedByADeviceChangeWaitsUnplayed) {
  stream.changeDevices();
  ASSERT_FALSE(stream.isRunning());
  play(1, 11);
  EXPECT_FALSE(node().isPlaying());
  hear(kPacketDuration * 2);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 11)}));

  player->stopAll();
  deliver();
  ASSERT_EQ(node().buffers().size(), 1u);
  EXPECT_EQ(node().buffers()[0].fate, Fate::kDiscarded);
  EXPECT_TRUE(takeReports().empty());
}

TEST_F(DuplexPlayerTest, SamplesBecomeFloatsDividedBy32768) {
  const ByteBuffer bytes = {0x00, 0x80, 0x00, 0x00, 0xff, 0x7f, 0x01, 0x00, 0xff, 0xff, 0x34, 0x12};
  player->play(bytes, 24000, 1, 1);
  ASSERT_EQ(node().buffers().size(), 1u);
  EXPECT_EQ(node().buffers()[0].channels[0],
            (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f, 0x1p-15f, -0x1p-15f,
                                4660.0f / 32768.0f}));
}

struct DropCase {
  const char* name;
  std::size_t bytes;
  std::int64_t rate;
  std::int64_t response;
};

class DroppedPacketTest : public DuplexPlayerTest,
                          public ::testing::WithParamInterface<DropCase> {};

// Response 2 is playing one packet when the bad one arrives. A drop must leave it alone: no
// report, no buffer, no cut-off, and the queue as it was.
TEST_P(DroppedPacketTest, LeavesNoTrace) {
  play(2, 20);
  takeReports();

  const DropCase& c = GetParam();
  player->play(pcm(c.bytes, 1000), c.rate, c.response, 99);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(node().buffers().size(), 1u);
  EXPECT_EQ(node().stopCount(), 0);

  play(2, 21);
  EXPECT_TRUE(takeReports().empty()) << "the queue was not empty";
  hear(2 * kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(2, 21)}));
}

INSTANTIATE_TEST_SUITE_P(DuplexPlayer, DroppedPacketTest,
                         ::testing::Values(DropCase{"response_0", 1920, 24000, 0},
                                           DropCase{"negative_response", 1920, 24000, -3},
                                           DropCase{"older_response", 1920, 24000, 1},
                                           DropCase{"empty", 0, 24000, 3},
                                           DropCase{"bytes_1921", 1921, 24000, 3},
                                           DropCase{"bytes_1922", 1922, 24000, 3},
                                           DropCase{"odd_length", 3, 24000, 3},
                                           DropCase{"rate_16000", 1920, 16000, 3},
                                           DropCase{"rate_24001", 1920, 24001, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DuplexPlayerTest, OneResponseDrainsAfterItsLastBufferAndPlaysAgainAfterThat) {
  play(1, 1);
  play(1, 2);
  play(1, 3);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 1)}));

  hear(2 * kPacketDuration);
  EXPECT_TRUE(takeReports().empty()) << "a buffer is still queued";
  hear(kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(1, 3)}));

  play(1, 4);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 4)}));
  EXPECT_EQ(node().stopCount(), 0) << "the response stays current after draining";
  hear(kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(1, 4)}));
}

TEST_F(DuplexPlayerTest, PlayingTellsTheCurrentResponseAndHowFarItHasBeenHeard) {
  EXPECT_FALSE(player->playing().has_value()) << "nothing queued";
  play(1, 1);
  play(1, 2);
  play(1, 3);
  ASSERT_TRUE(player->playing().has_value());
  EXPECT_EQ(player->playing()->response, 1);
  EXPECT_EQ(player->playing()->elapsedMs, 0.0);
  hear(2 * kPacketDuration);
  EXPECT_EQ(player->playing()->elapsedMs, 80.0) << "two packets heard";
  // Between completions the clock counts, up to what is still queued.
  stopClock.step_ns = 25'000'000;
  EXPECT_NEAR(player->playing()->elapsedMs, 105.0, 1e-9);
  stopClock.step_ns = 0;
  hear(kPacketDuration);
  EXPECT_FALSE(player->playing().has_value()) << "drained: nothing plays";
  play(2, 4);
  hear(kPacketDuration / 2);
  ASSERT_TRUE(player->playing().has_value());
  EXPECT_EQ(player->playing()->response, 2);
  EXPECT_EQ(player->playing()->elapsedMs, 0.0) << "a new response counts from its start";
}

TEST_F(DuplexPlayerTest, NewerResponseCutsTheOlderOffAndIgnoresItsLateCompletions) {
  play(4, 40);
  play(4, 41);
  mainQueue.advance(kPacketDuration);  // 40 heard; its completion not yet delivered
  play(5, 50);

  EXPECT_EQ(takeReports(), (Reports{playing(4, 40), playing(5, 50)}));
  EXPECT_EQ(node().stopCount(), 1);
  EXPECT_EQ(node().buffers()[1].fate, Fate::kDiscarded);
  // Both completions of response 4 are the size of 5's packet: counting either would drain 5.
  deliver();
  EXPECT_TRUE(takeReports().empty());

  play(4, 42);
  EXPECT_EQ(node().buffers().size(), 3u) << "response 4 is over";
  hear(kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(5, 50)}));
}

TEST_F(DuplexPlayerTest, StopOfThePlayingResponseCutsItOffAndKeepsItSilent) {
  play(5, 50);
  play(5, 51);
  player->stop(5);
  EXPECT_EQ(takeReports(), (Reports{playing(5, 50), stopped(5)}));
  EXPECT_EQ(node().stopCount(), 1);
  EXPECT_EQ(node().queuedCount(), 0u);
  deliver();
  EXPECT_TRUE(takeReports().empty()) << "cut-off buffers never drain";

  play(5, 52);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(node().buffers().size(), 2u);

  play(6, 60);
  EXPECT_EQ(takeReports(), (Reports{playing(6, 60)}));
  EXPECT_EQ(node().stopCount(), 1) << "no response was current to cut off";
  hear(kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(6, 60)}));
}

TEST_F(DuplexPlayerTest, StopBeforeAResponseStartsKeepsEveryResponseUpToItSilent) {
  player->stop(9);
  EXPECT_EQ(takeReports(), (Reports{stopped(9)}));
  EXPECT_EQ(node().stopCount(), 0);

  for (std::int64_t response = 1; response <= 9; ++response) {
    play(response, response);
  }
  EXPECT_TRUE(takeReports().empty());
  EXPECT_TRUE(node().buffers().empty());

  play(10, 100);
  EXPECT_EQ(takeReports(), (Reports{playing(10, 100)}));
}

// A response named in a stop never plays, whatever else is current: the current one plays out
// what it has queued, its later packets are dropped as older, and the stopped one stays silent.
TEST_F(DuplexPlayerTest, StopOfANewerResponseKeepsItSilentWhileTheCurrentOnePlaysOut) {
  play(5, 50);
  player->stop(9);
  EXPECT_EQ(takeReports(), (Reports{playing(5, 50), stopped(9)}));
  EXPECT_EQ(node().stopCount(), 0);
  EXPECT_EQ(node().queuedCount(), 1u);

  play(5, 51);
  play(9, 90);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(node().buffers().size(), 1u) << "5 is older than the stopped 9, and 9 was stopped";
  EXPECT_EQ(node().stopCount(), 0);
  hear(kPacketDuration);
  EXPECT_EQ(takeReports(), (Reports{drained(5, 50)}));

  play(10, 100);
  EXPECT_EQ(takeReports(), (Reports{playing(10, 100)}));
  EXPECT_EQ(node().stopCount(), 1) << "10 cuts 5 off";
}

// The host interrupts before the next answer's audio arrives, while the last answer, heard to
// the end, is still current: the interrupted answer never plays.
TEST_F(DuplexPlayerTest, ResponseStoppedBeforeItsFirstPacketNeverPlaysAfterAnotherDrained) {
  play(3, 30);
  hear(kPacketDuration);
  player->stop(5);
  EXPECT_EQ(takeReports(), (Reports{playing(3, 30), drained(3, 30), stopped(5)}));

  for (std::int64_t packet = 50; packet < 53; ++packet) {
    play(5, packet);
  }
  hear(4 * kPacketDuration);
  EXPECT_TRUE(takeReports().empty());
  EXPECT_EQ(node().buffers().size(), 1u);
}

// Response ids belong to the capture: a player made with what an earlier one knew keeps the
// stopped responses silent and lets the current one go on; a player made afresh knows nothing.
TEST_F(DuplexPlayerTest, ANewPlayerGivenWhatTheOldOneKnewKeepsItsResponses) {
  play(3, 30);
  player->stop(3);
  play(4, 40);
  const DuplexPlayer::Responses known = player->responses();
  EXPECT_EQ(known.current, 4);
  EXPECT_EQ(known.latest, 4);
  EXPECT_EQ(known.latestStopped, 3);
  player->stopAll();
  takeReports();

  SimMicrophoneStream next(mainQueue, mainQueue, platformThread);
  DuplexPlayer successor(*withVoice(next).voicePlayer(), mainQueue, stopClock, kMacOSWording,
                         record(), known);
  startStream(next);
  successor.play(pcm(1920), 24000, 3, 31);
  EXPECT_TRUE(takeReports().empty());
  successor.play(pcm(1920), 24000, 4, 41);
  EXPECT_EQ(takeReports(), (Reports{playing(4, 41)}));
  EXPECT_EQ(next.simVoicePlayer()->stopCount(), 0) << "4 goes on, nothing to cut off";
  successor.stop(5);
  successor.play(pcm(1920), 24000, 5, 50);
  EXPECT_EQ(takeReports(), (Reports{stopped(5)}));

  SimMicrophoneStream fresh(mainQueue, mainQueue, platformThread);
  DuplexPlayer afresh(*withVoice(fresh).voicePlayer(), mainQueue, stopClock, kMacOSWording,
                      record());
  startStream(fresh);
  afresh.play(pcm(1920), 24000, 1, 10);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 10)}));
}

TEST_F(DuplexPlayerTest, StopReportsTheTimeSpentInsideInMilliseconds) {
  play(3, 30);
  takeReports();
  stopClock.step_ns = 1234567;
  player->stop(3);
  EXPECT_EQ(takeReports(), (Reports{stopped(3, 1.234567)}));
}

TEST_F(DuplexPlayerTest, StopAllCutsOffSilentlyAndKeepsTheLatestResponse) {
  player->stopAll();
  EXPECT_EQ(node().stopCount(), 0) << "nothing was current";

  play(3, 30);
  play(3, 31);
  takeReports();
  player->stopAll();
  EXPECT_EQ(node().stopCount(), 1);
  EXPECT_EQ(node().queuedCount(), 0u);
  deliver();
  EXPECT_TRUE(takeReports().empty());

  play(3, 32);
  EXPECT_TRUE(takeReports().empty()) << "response 3 was cut off";
  play(4, 40);
  EXPECT_EQ(takeReports(), (Reports{playing(4, 40)}));
}

TEST_F(DuplexPlayerTest, QueueBeyond2000000BytesIsFlushedAndTheNewPacketStartsAfresh) {
  // 1041 full packets and one of 1280 bytes: exactly 2000000 bytes, still within the limit.
  for (std::int64_t packet = 0; packet < 1041; ++packet) {
    play(1, packet);
  }
  play(1, 1041, 1280);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 0)}));
  EXPECT_EQ(node().stopCount(), 0);
  EXPECT_EQ(node().queuedCount(), 1042u);

  play(1, 2000, 2);
  EXPECT_EQ(takeReports(), (Reports{playing(1, 2000)}));
  EXPECT_EQ(node().stopCount(), 1);
  EXPECT_EQ(node().queuedCount(), 1u);
  EXPECT_EQ(node().buffers()[1041].fate, Fate::kDiscarded);

  deliver();
  EXPECT_TRUE(takeReports().empty()) << "flushed buffers never drain";
  hear(1ms);  // one frame
  EXPECT_EQ(takeReports(), (Reports{drained(1, 2000)}));
}

TEST_F(DuplexPlayerTest, DroppedPlayerMakesNoFurtherReports) {
  play(1, 10);
  mainQueue.advance(kPacketDuration);
  platformThread.runAll();  // the completion is now posted to the main queue
  player.reset();
  mainQueue.runUntilIdle();
  EXPECT_EQ(takeReports(), (Reports{playing(1, 10)}));
}

// Completions from a real thread reach the player only through the main queue.
TEST(DuplexPlayerThreads, CompletionsFromAPlatformThreadArriveOnTheMainQueue) {
  ManualMainQueue mainQueue;
  RealSerialQueue platformThread("sim.player-callbacks");
  SimMicrophoneStream stream(mainQueue, mainQueue, platformThread);
  Reports reports;
  DuplexPlayer player(*withVoice(stream).voicePlayer(), mainQueue, mainQueue, kMacOSWording,
                      [&](std::string_view state, std::int64_t response,
                          std::optional<std::int64_t> packet, std::optional<double> elapsedMs) {
                        reports.push_back({std::string(state), response, packet, elapsedMs});
                      });
  startStream(stream);
  // advance() runs whatever lands on the main queue while it works, so completions posted by
  // then would run inside it. The gate holds them back on their thread until it has returned.
  std::promise<void> gate;
  platformThread.async([opened = gate.get_future().share()] { opened.wait(); });
  player.play(pcm(1920), 24000, 1, 1);
  player.play(pcm(1920), 24000, 1, 2);
  mainQueue.advance(2 * kPacketDuration);
  gate.set_value();

  std::promise<void> done;  // the queue is serial: once this runs, both completions have run
  platformThread.async([&done] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(reports, (Reports{playing(1, 1)}));
  EXPECT_EQ(mainQueue.pendingCount(), 2u) << "both completions wait on the main queue";
  mainQueue.runUntilIdle();
  EXPECT_EQ(reports, (Reports{playing(1, 1), drained(1, 2)}));
}

}  // namespace
}  // namespace nimbel
