#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "capture_fixture.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::duplexState;
using testing::status;
using Lines = std::vector<json>;

using testing::kGranted;
using testing::kMicOnlyActive;
using testing::kRequestingMicrophone;

TEST(CaptureLifecycle, MicOnlyCaptureStartsStreamsAndStops) {
  CaptureFixture f;
  f.startCapture("mic-only");
  EXPECT_EQ(f.newLines(), (Lines{kRequestingMicrophone, kGranted, kMicOnlyActive}));
  EXPECT_TRUE(f.service->hasMicrophoneStream());
  EXPECT_EQ(f.microphone().tapBufferSize_frames(), 4096u);
  EXPECT_FALSE(f.microphone().isVoiceProcessingEnabled());

  // 48 kHz stereo in 4096-frame buffers: 10 buffers give 13653 output samples, 8 frames.
  EXPECT_EQ(f.deliver(10), 10);
  const auto frames = f.newLines(true);
  ASSERT_EQ(frames.size(), 8u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["source"], "microphone");
    EXPECT_EQ(frames[i]["sequence"], static_cast<std::int64_t>(i));
    EXPECT_EQ(frames[i]["data"].get<std::string>().size(), 4268u);
  }
  EXPECT_EQ(f.service->counters().microphoneBuffersReceived, 10);
  EXPECT_EQ(f.service->counters().microphoneFramesEmitted, 8);

  f.send(R"({"type":"stop"})");
  EXPECT_EQ(f.newLines(), (Lines{status("stopped")}));
  EXPECT_FALSE(f.microphone().hasTap());
  EXPECT_FALSE(f.microphone().isRunning());
  EXPECT_FALSE(f.service->hasMicrophoneStream());
  EXPECT_FALSE(f.service->observesDeviceChanges());
  EXPECT_EQ(f.service->counters().microphoneFramesEmitted, 8) << "a stop keeps the counters";

  // A new capture numbers its frames on from where the last one stopped.
  f.startCapture("mic-only");
  f.newLines();
  f.deliver(2);
  const auto next = f.newLines(true);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0]["sequence"], 8);
  EXPECT_EQ(f.service->counters().microphoneBuffersReceived, 2);
}

// Commands against each lifecycle state. Captures are mic-only so that no system audio is
// involved; "resume" from Paused and "pause" from Running are covered on their own below.
TEST(CaptureLifecycle, CommandsThatDoNotFitTheStateWriteNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    std::string command;
    Lines expected;
  };
  const std::string start = R"({"type":"start","consentConfirmed":true,"mode":"mic-only"})";
  const std::string pause = R"({"type":"pause"})";
  const std::vector<Case> cases = {
      {"stop while idle", {}, R"({"type":"stop"})", {}},
      {"pause while idle", {}, pause, {}},
      {"resume while idle", {}, R"({"type":"resume"})", {}},
      {"resume while running", {start}, R"({"type":"resume"})", {}},
      {"pause while paused", {start, pause}, pause, {}},
      {"second start while running, other mode",
       {start},
       R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex"})",
       {}},
      {"second start while paused", {start, pause}, start, {}},
      {"start without consent while idle",
       {},
       R"({"type":"start"})",
       {status("error", "Capture consent is required.")}},
      {"start without consent while running",
       {start},
       R"({"type":"start","consentConfirmed":false,"mode":"mic-only"})",
       {status("error", "Capture consent is required.")}},
      {"select while idle",
       {},
       R"({"type":"select"})",
       {status("error", "Start capture before choosing a system audio source.")}},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    for (const auto& line : c.setup)
      f.send(line);
    const bool wasActive = f.service->isActive();
    const bool wasPaused = f.service->isPaused();
    const std::size_t engines = f.microphones.streams().size();
    f.newLines();
    f.send(c.command);
    EXPECT_EQ(f.newLines(), c.expected) << c.name;
    EXPECT_EQ(f.service->isActive(), wasActive) << c.name;
    EXPECT_EQ(f.service->isPaused(), wasPaused) << c.name;
    EXPECT_EQ(f.microphones.streams().size(), engines) << c.name << ": no second engine";
  }
}

TEST(CaptureLifecycle, PauseAndResumeOfAMicrophoneCapture) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.deliver(1);  // 1365 samples pending in the accumulator
  f.newLines(true);
  f.send(R"({"type":"pause"})");
  EXPECT_EQ(f.newLines(), (Lines{status("paused")}));
  EXPECT_FALSE(f.microphone().isRunning());
  EXPECT_EQ(f.deliver(3), 0) << "a paused engine delivers nothing";

  f.send(R"({"type":"resume"})");
  EXPECT_EQ(f.newLines(), (Lines{kMicOnlyActive}));
  EXPECT_TRUE(f.microphone().isRunning());
  // The pending bytes were dropped by the pause: two more buffers (2730 samples) make one frame.
  f.deliver(2);
  EXPECT_EQ(f.newLines(true).size(), 1u);
}

TEST(CaptureLifecycle, ResumeFailureEndsTheCaptureWithOneErrorLine) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.send(R"({"type":"pause"})");
  f.newLines();
  f.microphone().setStartError("device gone");
  f.send(R"({"type":"resume"})");
  EXPECT_EQ(f.newLines(), (Lines{status("error", "Could not resume microphone capture.")}));
  EXPECT_FALSE(f.service->isActive());
  EXPECT_FALSE(f.microphone().hasTap());
  EXPECT_FALSE(f.service->hasMicrophoneStream());
}

TEST(CaptureLifecycle, PermissionRefusedGivesOnlyTheErrorAndLeavesNothingRunning) {
  CaptureFixture f;
  f.permission.setAutomaticAnswer(false);
  f.startCapture("mic-only");
  EXPECT_EQ(f.newLines(), (Lines{kRequestingMicrophone,
                                 status("error", "Microphone permission was not granted.")}));
  EXPECT_FALSE(f.service->isActive());
  EXPECT_TRUE(f.microphones.streams().empty());
}

TEST(CaptureLifecycle, AStartStepWhoseCaptureWasStoppedEndsSilentlyEvenIfANewOneRuns) {
  CaptureFixture f;
  f.permission.setAutomaticAnswer(std::nullopt);  // the prompt stays open
  f.startCapture("mic-only");
  f.send(R"({"type":"stop"})");
  EXPECT_EQ(f.newLines(), (Lines{kRequestingMicrophone, status("stopped")}));

  f.startCapture("voice-duplex");
  f.permission.answerPending(true);  // answers both prompts, oldest first
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kRequestingMicrophone, kGranted, kMicOnlyActive}));
  EXPECT_EQ(f.microphones.streams().size(), 1u) << "only the running capture starts an engine";
  EXPECT_TRUE(f.microphone().isVoiceProcessingEnabled());
}

TEST(CaptureLifecycle, StopDuringThePermissionPromptEndsTheStepSilently) {
  CaptureFixture f;
  f.permission.setAutomaticAnswer(std::nullopt);
  f.startCapture("mic-only");
  f.send(R"({"type":"stop"})");
  f.newLines();
  f.permission.answerPending(true);
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), Lines{});
  EXPECT_TRUE(f.microphones.streams().empty());
}

// A host that sends stop and start back to back (to change the mode, say) has both commands on
// the main queue before the stop's sources have stopped: the old capture's "stopped" still comes
// before the new capture's first line, once, with or without a system stream to wait for.
TEST(CaptureLifecycle, StopAndStartBackToBackReportTheOldEndBeforeTheNewCapture) {
  struct Case {
    const char* name;
    std::string firstMode;
    bool withStream;
  };
  const std::vector<Case> cases = {
      {"microphone only", "mic-only", false},
      {"full capture with a system stream", "", true},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.send(R"({"type":"start","consentConfirmed":true,"mode":")" + c.firstMode + R"("})");
    if (c.withStream) {
      f.mainQueue.advance(250ms);
      f.picker.select();
      f.mainQueue.runUntilIdle();
      ASSERT_TRUE(f.service->hasSystemStream()) << c.name;
    }
    f.newLines();
    // As the control reader hands them over: both queued before either runs.
    for (const char* line :
         {R"({"type":"stop"})", R"({"type":"start","consentConfirmed":true,"mode":"mic-only"})"}) {
      f.mainQueue.post(
          [&f, command = *decodeCaptureCommand(line)] { f.dispatcher.handle(command); });
    }
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(),
              (Lines{status("stopped"), kRequestingMicrophone, kGranted, kMicOnlyActive}))
        << c.name;
    f.send(R"({"type":"stop"})");
    EXPECT_EQ(f.newLines(), (Lines{status("stopped")})) << c.name;
  }
}

TEST(CaptureLifecycle, AMicrophoneStartFailureIsOneErrorLineAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::string mode;
    std::function<void(CaptureFixture&)> arrange;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"voice processing refused", "voice-duplex",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setVoiceProcessingOutcome(SimMicrophoneStream::VoiceProcessing::kFails,
                                       "VPIO unit refused");
         };
       },
       "VPIO unit refused"},
      {"voice processing reported off", "voice-duplex",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setVoiceProcessingOutcome(SimMicrophoneStream::VoiceProcessing::kReportsOff);
         };
       },
       "macOS voice processing is unavailable. Select another input or output device."},
      {"voice processing off on the output", "voice-duplex",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setOutputOffersVoiceProcessing(false);
         };
       },
       "macOS voice processing is unavailable. Select another input or output device."},
      {"no usable output format for the player", "voice-duplex",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setOutputFormat(AudioFormat{SampleFormat::kFloat32, 0.0, 2, false});
         };
       },
       "The selected audio output format is unavailable. Check System Settings > Sound."},
      {"input format rate 0", "mic-only",
       [](CaptureFixture& f) { f.microphoneFormat.sampleRateHz = 0.0; },
       "The selected microphone format is unavailable."},
      {"engine does not start", "mic-only",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setStartError("Input device busy");
         };
       },
       "Input device busy"},
      {"engine does not start in duplex mode", "voice-duplex",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& e) {
           e.setStartError("Input device busy");
         };
       },
       "Input device busy"},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    c.arrange(f);
    f.startCapture(c.mode);
    const auto lines = f.newLines();
    EXPECT_EQ(lines,
              (Lines{kRequestingMicrophone, kGranted,
                     status("error", "Could not start microphone capture: " + c.description)}))
        << c.name;
    EXPECT_FALSE(f.service->isActive()) << c.name;
    EXPECT_FALSE(f.service->hasMicrophoneStream()) << c.name;
    EXPECT_FALSE(f.service->hasDuplexPlayer()) << c.name;
    EXPECT_FALSE(f.service->observesDeviceChanges()) << c.name;
    ASSERT_EQ(f.microphones.streams().size(), 1u) << c.name;
    EXPECT_FALSE(f.microphone().hasTap()) << c.name;
    EXPECT_FALSE(f.microphone().isRunning()) << c.name;
    f.mainQueue.advance(5s);
    EXPECT_EQ(f.newLines(), Lines{}) << c.name << ": no health check after a failed start";
  }
}

}  // namespace
}  // namespace nimbel

namespace nimbel {
namespace {

// The tap runs on the stream's thread while the main thread starts, pauses, resumes and stops
// captures as fast as it can: nothing may race (run under the thread sanitizer), frames keep
// their numbering, and no second stream is ever left running. The writer's queue is drained only
// between rounds, so its 32 frame slots may run out; a frame cut then is dropped and its number
// used up, which is the only way a number may go missing.
TEST(CaptureLifecycleThreads, TapOnItsOwnThreadAgainstRapidCommands) {
  testing::CaptureFixture f;
  std::mutex current_mutex;
  SimMicrophoneStream* current = nullptr;
  f.configureMicrophone = [&](SimMicrophoneStream& microphone) {
    std::lock_guard lock(current_mutex);
    current = &microphone;  // streams live as long as the factory
  };
  // A 20 ms buffer completes at most this many frames (the shortest frame is 20 ms; the
  // resampler may hand over a few samples more than one buffer's worth).
  constexpr std::ptrdiff_t kMostFramesPerBuffer = 2;
  auto& slots = f.output.writer->frameSlots();
  std::atomic<bool> done = false;
  // Buffers delivered while fewer slots were free than the buffer could fill.
  std::atomic<int> delivered_short_of_slots = 0;
  std::thread engine_thread([&] {
    const AudioFormat format = f.microphoneFormat;
    auto buffer = PCMBuffer::create(format, 960);
    buffer->setFrameLength(960);
    while (!done) {
      SimMicrophoneStream* input;
      {
        std::lock_guard lock(current_mutex);
        input = current;
      }
      // Only this thread takes slots (the main thread's writes give them back), so the slots
      // free now are free, or more, when the buffer below is cut into frames.
      std::ptrdiff_t free_slots = 0;
      while (free_slots < kMostFramesPerBuffer && slots.try_acquire())
        ++free_slots;
      if (free_slots > 0)
        slots.release(free_slots);
      if (input && input->deliver(*buffer, AudioTime{}) && free_slots < kMostFramesPerBuffer)
        ++delivered_short_of_slots;
      std::this_thread::yield();
    }
  });

  const char* modes[] = {"mic-only", "voice-duplex"};
  for (int round = 0; round < 200; ++round) {
    f.startCapture(modes[round % 2]);
    if (round % 20 == 1) {
      // Now and then let the tap cut a frame of a running duplex capture before going on, so
      // that frames are cut while the main thread works, whatever the scheduler does. (One
      // buffer is not always a frame: the resampler holds back its first samples.)
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (f.service->counters().microphoneFramesEmitted == 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (f.service->counters().microphoneFramesEmitted == 0) {
        ADD_FAILURE() << "setup: the tap thread cut no frame in 10 s";
        break;  // the tap thread is joined below
      }
    }
    if (round % 3 == 0)
      f.send(R"({"type":"pause"})");
    if (round % 3 == 0)
      f.send(R"({"type":"resume"})");
    f.send(R"({"type":"stop"})");
    f.output.queue->runAll();
  }
  done = true;
  engine_thread.join();

  int running = 0;
  for (const auto& engine : f.microphones.streams())
    running += engine->isRunning() ? 1 : 0;
  EXPECT_EQ(running, 0);
  // Per stream, every frame's number is above the one before; numbers skipped are frames
  // dropped for want of a slot, at most kMostFramesPerBuffer for each buffer that found too few.
  std::int64_t next_mic = 0, next_duplex = 0, skipped = 0;
  f.output.queue->runAll();
  for (const auto& line : f.output.output->objects()) {
    if (line["type"] != "audio_frame")
      continue;
    const bool duplex = line["data"].get<std::string>().size() == 856;
    std::int64_t& next = duplex ? next_duplex : next_mic;
    const auto sequence = line["sequence"].get<std::int64_t>();
    EXPECT_GE(sequence, next) << (duplex ? "duplex" : "microphone") << " numbers go back";
    skipped += std::max<std::int64_t>(sequence - next, 0);
    next = sequence + 1;
  }
  EXPECT_LE(skipped, kMostFramesPerBuffer * delivered_short_of_slots)
      << "frames went missing while the writer had slots free";
  EXPECT_GT(next_duplex, 0) << "the tap thread delivered during captures";
}

// The main thread's state has no lock: an operation called on another thread, as a platform
// callback that forgot the main queue would, stops a debug build at the call.
TEST(CaptureLifecycleThreadsDeathTest, AnOperationOffTheMainThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::CaptureFixture f;
  EXPECT_DEBUG_DEATH(std::thread([&] { f.service->stop(true, std::nullopt); }).join(),
                     "off its thread");
}

}  // namespace
}  // namespace nimbel
