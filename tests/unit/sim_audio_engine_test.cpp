/*
 * Runs the simulated audio engine on a hand-driven clock, so playback times are exact and no test
 * sleeps. Advancing the main queue moves playback forward; when a buffer ends, its completion is
 * put on a separate callback queue and runs only when the test calls runAll(). Tests therefore
 * check two things apart: that a completion is pending, and that it has run. The last test drives
 * the factory in the mode that keeps only its latest engine.
 */
#include "platform/sim/sim_audio_engine.h"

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
using Fate = SimPlayerNode::Fate;

const AudioFormat kMono24k = *AudioFormat::standard(24000.0, 1);

// An engine with one player node attached and connected to the mixer at 24 kHz mono.
class SimAudioEngineTest : public ::testing::Test {
 protected:
  // The order matters: connect() throws for a node that is not attached, and scheduleBuffer()
  // throws for one that is not connected.
  SimAudioEngineTest() {
    engine.attach(node);
    engine.connect(*node, engine.mainMixerNode(), kMono24k);
  }

  // Schedules `frames` frames whose completion records `tag` in `completed`.
  void schedule(std::uint32_t frames, int tag) {
    // create() sets only the capacity; the frame length decides how long the buffer plays. At 24
    // kHz, 480 frames last 480 / 24000 s = 20 ms.
    auto buffer = PCMBuffer::create(kMono24k, frames);
    buffer->setFrameLength(frames);
    node->scheduleBuffer(std::move(buffer), [this, tag] { completed.push_back(tag); });
  }
  SimPlayerNode& sim() { return *engine.playerNodes().front(); }

  // The queues are declared before the engine because members are built in this order and the
  // engine's initializer uses them; they also outlive it on destruction.
  ManualMainQueue mainQueue;
  ManualSerialQueue callbackThread;
  SimAudioEngine engine{mainQueue, mainQueue, callbackThread};
  std::shared_ptr<AudioPlayerNode> node = engine.makePlayerNode();
  std::vector<int> completed;
};

TEST_F(SimAudioEngineTest, PlaysInOrderAndCompletesOnTheCallbackQueueAfterEachBuffer) {
  engine.start();
  schedule(480, 1);  // 20 ms
  schedule(240, 2);  // 10 ms
  mainQueue.advance(50ms);
  EXPECT_EQ(callbackThread.pendingCount(), 0u) << "nothing is heard before play()";

  node->play();
  mainQueue.advance(19ms);
  // At 19 of 20 ms the first buffer is still being heard, so the next millisecond is the one that
  // completes it.
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  mainQueue.advance(1ms);
  EXPECT_TRUE(completed.empty()) << "completions never run inline";
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1}));

  mainQueue.advance(10ms);
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));
  EXPECT_EQ(sim().buffers()[1].fate, Fate::kPlayed);
  EXPECT_TRUE(node->isPlaying());
}

TEST_F(SimAudioEngineTest, StopDiscardsEverythingScheduledAndStillCompletesIt) {
  engine.start();
  schedule(480, 1);
  schedule(480, 2);
  node->play();
  mainQueue.advance(5ms);
  node->stop();

  EXPECT_FALSE(node->isPlaying());
  EXPECT_EQ(sim().queuedCount(), 0u);
  // Even the buffer that was 5 ms into its 20 ms counts as discarded, not played.
  EXPECT_EQ(sim().buffers()[0].fate, Fate::kDiscarded);
  EXPECT_EQ(sim().buffers()[1].fate, Fate::kDiscarded);
  // Discarded buffers complete too, in schedule order, so code that waits for its completions is
  // not left hanging by a stop.
  callbackThread.runAll();
  EXPECT_EQ(completed, (std::vector<int>{1, 2}));

  mainQueue.advance(1s);  // the first buffer's timer is stale by now
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  EXPECT_EQ(sim().stopCount(), 1);
}

TEST_F(SimAudioEngineTest, PausedEngineHoldsTheBufferBeingHeard) {
  engine.start();
  schedule(480, 1);
  node->play();
  // 15 of the 20 ms are heard before the pause. The paused second must not count, so after the
  // restart exactly 5 ms remain, checked as 4 + 1.
  mainQueue.advance(15ms);
  engine.pause();
  mainQueue.advance(1s);
  EXPECT_EQ(callbackThread.pendingCount(), 0u);

  engine.start();
  mainQueue.advance(4ms);
  EXPECT_EQ(callbackThread.pendingCount(), 0u);
  mainQueue.advance(1ms);
  EXPECT_EQ(callbackThread.pendingCount(), 1u);
}

TEST_F(SimAudioEngineTest, RefusesWhatARealEngineRefuses) {
  EXPECT_THROW(node->play(), std::logic_error) << "engine not running";

  // The new node passes through the refusals in order: connecting fails until it is attached, and
  // scheduling fails while it is attached but not connected.
  auto loose = engine.makePlayerNode();
  EXPECT_THROW(engine.connect(*loose, engine.mainMixerNode(), kMono24k), std::logic_error);
  engine.attach(loose);
  EXPECT_THROW(loose->scheduleBuffer(PCMBuffer::create(kMono24k, 1), [] {}), std::logic_error)
      << "not connected";
  EXPECT_THROW(
      node->scheduleBuffer(PCMBuffer::create(*AudioFormat::standard(24000.0, 2), 1), [] {}),
      std::logic_error)
      << "format differs from the connection";

  engine.setStartError("device busy");
  try {
    engine.start();
    ADD_FAILURE() << "start should fail";
  } catch (const PlatformError& error) {
    EXPECT_STREQ(error.what(), "device busy");
  }
  EXPECT_FALSE(engine.isRunning());
}

// The simulated binary's factory keeps nothing for inspection; its engines must still play.
TEST(SimAudioEngineFactoryHistory, KeepLatestHoldsOneEngineAndNoBuffersYetPlaysAndCompletes) {
  ManualMainQueue mainQueue;
  ManualSerialQueue callbackThread;
  SimAudioEngineFactory factory{mainQueue, mainQueue, callbackThread,
                                SimAudioEngineFactory::History::kKeepLatest};
  // This first engine is made only to be dropped: the count still reaches 2 while the list holds
  // just the second one.
  factory.makeEngine();
  const auto engine = std::static_pointer_cast<SimAudioEngine>(factory.makeEngine());
  EXPECT_EQ(factory.madeCount(), 2u);
  ASSERT_EQ(factory.engines().size(), 1u);
  EXPECT_EQ(factory.latest(), engine);

  const auto node = engine->makePlayerNode();
  engine->attach(node);
  engine->connect(*node, engine->mainMixerNode(), kMono24k);
  engine->start();
  int completed = 0;
  for (int i = 0; i < 3; ++i) {
    auto buffer = PCMBuffer::create(kMono24k, 480);
    buffer->setFrameLength(480);
    node->scheduleBuffer(std::move(buffer), [&completed] { ++completed; });
  }
  node->play();
  // At 20 ms a buffer, 40 ms ends the second one exactly.
  mainQueue.advance(40ms);  // two of the three are heard
  node->stop();             // the third is discarded
  callbackThread.runAll();
  // Two completions come from playing and one from the discard.
  EXPECT_EQ(completed, 3);
  // Without history the node forgets finished buffers, so their fate cannot be looked up here as
  // in the tests above.
  EXPECT_TRUE(engine->playerNodes().front()->buffers().empty());
}

}  // namespace
}  // namespace nimbel
