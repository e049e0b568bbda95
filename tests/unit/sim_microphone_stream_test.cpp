/*
 * Runs the simulated microphone stream and its voice player on a hand-driven clock. The player
 * exists only after voice processing has been enabled with success, and it has no play call:
 * scheduling on a running stream sets it going. Advancing the main queue moves playback, while
 * completions gather on a callback queue until the test runs them. Captured audio takes another
 * path, from deliver() straight into the tap given to start(). The last tests cover the outcomes
 * of voice processing and the factory that keeps only its latest stream.
 */
#include "platform/sim/sim_microphone_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"
#include "platform/sim/sim_capture_devices.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using Fate = SimVoicePlayer::Fate;

const AudioFormat kMono24k = *AudioFormat::standard(24000.0, 1);

// Schedules `frames` frames on `player` whose completion records `tag` in `completed`.
void schedule(VoicePlayer& player, std::uint32_t frames, int tag, std::vector<int>& completed) {
  // The frame length must be set after create(), which only reserves room; it decides the playing
  // time, 480 frames at 24 kHz being 20 ms.
  auto buffer = PCMBuffer::create(kMono24k, frames);
  buffer->setFrameLength(frames);
  // The completion keeps a reference to the vector, so the vector must live until the callback
  // queue has run.
  player.scheduleBuffer(std::move(buffer), [&completed, tag] { completed.push_back(tag); });
}

// A stream with voice processing, so with its voice player.
class SimMicrophoneStreamTest : public ::testing::Test {
 protected:
  // Without this call voicePlayer() would be null, and the helpers below dereference it.
  SimMicrophoneStreamTest() { stream.enableVoiceProcessing(); }

  void schedule(std::uint32_t frames, int tag) {
    // The qualified name is needed because the member function hides the free one of the same
    // name.
    nimbel::schedule(*stream.voicePlayer(), frames, tag, completed);
  }
  void start() {
    // The tap does nothing, as the playback tests need only a running stream.
    stream.start(480, [](const PCMBuffer&, const AudioTime&) {});
  }
  SimVoicePlayer& sim() { return *stream.simVoicePlayer(); }

  // Declared before the stream, whose initializer uses both queues, so they are built first and
  // destroyed last.
  ManualMainQueue mainQueue;
  ManualSerialQueue callbackThread;
  SimMicrophoneStream stream{mainQueue, mainQueue, callbackThread};
  std::vector<int> completed;
};

TEST_F(SimMicrophoneStreamTest, PlaysInOrderAndCompletesOnTheCallbackQueueAfterEachBuffer) {
  schedule(480, 1);  // 20 ms
  // These 50 ms are not charged to the waiting buffer: its 20 ms begin only once the stream runs
  // and the player is set going.
  mainQueue.advance(50ms);
  EXPECT_EQ(callbackThread.pendingCount(), 0u) << "nothing is heard before the stream runs";
  EXPECT_FALSE(sim().isPlaying());

  start();
  schedule(240, 2);  // 10 ms: the schedule on the running stream plays the queue
  EXPECT_TRUE(sim().isPlaying());
  // The first buffer ends at 20 ms, approached as 19 + 1; the second ends 10 ms later.
  mainQueue.advance(19ms);
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  mainQueue.advance(1ms);
  EXPECT_TRUE(completed.empty()) << "completions never run inline";
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1}));

  mainQueue.advance(10ms);
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));
  EXPECT_EQ(sim().buffers()[1].fate, Fate::kPlayed);
  EXPECT_TRUE(sim().isPlaying());
}

TEST_F(SimMicrophoneStreamTest, StopDiscardsEverythingScheduledAndStillCompletesIt) {
  start();
  schedule(480, 1);
  schedule(480, 2);
  // Stops 5 ms into the first buffer, with the second not yet begun, so both must be discarded and
  // both must still complete.
  mainQueue.advance(5ms);
  stream.voicePlayer()->stop();

  EXPECT_FALSE(sim().isPlaying());
  EXPECT_EQ(sim().queuedCount(), 0u);
  EXPECT_EQ(sim().buffers()[0].fate, Fate::kDiscarded);
  EXPECT_EQ(sim().buffers()[1].fate, Fate::kDiscarded);
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));

  mainQueue.advance(1s);  // the first buffer's timer is stale by now
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  EXPECT_EQ(sim().stopCount(), 1);
}

TEST_F(SimMicrophoneStreamTest, PausedStreamHoldsTheBufferBeingHeard) {
  start();
  schedule(480, 1);
  // 15 of 20 ms are heard. Time during the pause does not count, so the buffer needs 5 ms more
  // after resume(), checked as 4 + 1.
  mainQueue.advance(15ms);
  stream.pause();
  mainQueue.advance(1s);
  EXPECT_EQ(callbackThread.pendingCount(), 0u);

  stream.resume();
  mainQueue.advance(4ms);
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  mainQueue.advance(1ms);
  EXPECT_EQ(callbackThread.pendingCount(), 1u);
}

TEST_F(SimMicrophoneStreamTest, TapRunsWhileTheStreamRunsAndNeverAfterStop) {
  int calls = 0;
  const auto buffer = PCMBuffer::create(stream.format(), 10);
  // The return value of deliver() tells whether the tap received the buffer.
  EXPECT_FALSE(stream.deliver(*buffer, {})) << "no tap before start";
  stream.start(480, [&calls](const PCMBuffer&, const AudioTime&) { ++calls; });
  EXPECT_EQ(stream.tapFormat(), stream.format());
  EXPECT_EQ(stream.tapBufferSize_frames(), 480u);
  EXPECT_TRUE(stream.deliver(*buffer, {}));
  // A pause blocks delivery but keeps the tap, so resume() needs no new one; stop() removes it,
  // which hasTap() shows below.
  stream.pause();
  EXPECT_FALSE(stream.deliver(*buffer, {})) << "paused";
  stream.resume();
  EXPECT_TRUE(stream.deliver(*buffer, {}));
  stream.stop();
  EXPECT_FALSE(stream.deliver(*buffer, {}));
  EXPECT_FALSE(stream.hasTap());
  // Only the delivery before the pause and the one after resume() reached the tap; the three
  // refused ones did not.
  EXPECT_EQ(calls, 2);
}

TEST_F(SimMicrophoneStreamTest, RefusesWhatARealPlatformRefuses) {
  schedule(480, 1);
  EXPECT_FALSE(sim().isPlaying()) << "stream not running";
  EXPECT_THROW(stream.voicePlayer()->scheduleBuffer(
                   PCMBuffer::create(*AudioFormat::standard(24000.0, 2), 1), [] {}),
               std::logic_error)
      << "format differs from the player's";

  stream.setStartError("device busy");
  // The start error stays set over both rounds, so start() and resume() are each seen to fail with
  // it and to leave neither a running stream nor a tap.
  for (const bool resume : {false, true}) {
    try {
      resume ? stream.resume() : start();
      ADD_FAILURE() << "start should fail";
    } catch (const PlatformError& error) {
      EXPECT_STREQ(error.what(), "device busy");
    }
    EXPECT_FALSE(stream.isRunning());
    EXPECT_FALSE(stream.hasTap());
  }
}

TEST(SimMicrophoneStreamVoiceProcessing, OutcomesGiveAPlayerOnlyWhereItTakesEffectEverywhere) {
  using VoiceProcessing = SimMicrophoneStream::VoiceProcessing;
  struct Case {
    const char* name;
    VoiceProcessing outcome;
    bool outputOffers;
    bool inPlace;
    bool player;
  };
  // In the last case the stream reports voice processing as enabled, yet there is no player
  // because the output does not offer it. So isVoiceProcessingEnabled() alone does not prove that
  // voicePlayer() can be used.
  const Case cases[] = {
      {"works", VoiceProcessing::kWorks, true, true, true},
      {"reports off", VoiceProcessing::kReportsOff, true, false, false},
      {"off on the output", VoiceProcessing::kWorks, false, true, false},
  };
  for (const Case& c : cases) {
    ManualMainQueue mainQueue;
    ManualSerialQueue callbackThread;
    SimMicrophoneStream stream(mainQueue, mainQueue, callbackThread);
    stream.setVoiceProcessingOutcome(c.outcome);
    stream.setOutputOffersVoiceProcessing(c.outputOffers);
    stream.enableVoiceProcessing();
    EXPECT_EQ(stream.isVoiceProcessingEnabled(), c.inPlace) << c.name;
    EXPECT_EQ(stream.voicePlayer() != nullptr, c.player) << c.name;
  }

  ManualMainQueue mainQueue;
  ManualSerialQueue callbackThread;
  SimMicrophoneStream refused(mainQueue, mainQueue, callbackThread);
  // The failing outcome differs from the one that reports off: enableVoiceProcessing() throws
  // instead of returning, and no player is left behind.
  refused.setVoiceProcessingOutcome(VoiceProcessing::kFails, "VPIO refused");
  EXPECT_THROW(refused.enableVoiceProcessing(), PlatformError);
  EXPECT_EQ(refused.voicePlayer(), nullptr);
}

// The simulated binary's factory keeps nothing for inspection; its streams must still play.
TEST(SimMicrophoneStreamFactoryHistory, KeepLatestHoldsOneStreamAndNoBuffersYetPlaysAndCompletes) {
  ManualMainQueue mainQueue;
  ManualSerialQueue callbackThread;
  SimMicrophoneStreamFactory factory{mainQueue, mainQueue, callbackThread,
                                     SimMicrophoneStreamFactory::History::kKeepLatest};
  // Made only to be replaced: madeCount() counts it, but streams() holds just the one that
  // follows.
  factory.makeStream({});
  const auto stream = factory.makeStream({.voiceProcessing = true});
  EXPECT_EQ(factory.madeCount(), 2u);
  ASSERT_EQ(factory.streams().size(), 1u);
  EXPECT_EQ(factory.latest(), stream);
  EXPECT_TRUE(factory.options().back().voiceProcessing);

  stream->start(480, [](const PCMBuffer&, const AudioTime&) {});
  std::vector<int> completed;
  for (int i = 0; i < 3; ++i) {
    // No play call is needed, since the stream already runs when the first buffer is scheduled.
    schedule(*stream->voicePlayer(), 480, i, completed);
  }
  // With 20 ms a buffer, 40 ms ends the second one exactly and leaves the third for the stop.
  mainQueue.advance(40ms);        // two of the three are heard
  stream->voicePlayer()->stop();  // the third is discarded
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2}));
  // Finished buffers are not kept in this mode, so the completions are the only trace of them.
  EXPECT_TRUE(factory.latest()->simVoicePlayer()->buffers().empty());
}

}  // namespace
}  // namespace nimbel
