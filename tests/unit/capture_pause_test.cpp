// Pause and resume as a host drives them: the last of the two commands decides where the
// capture ends, whatever a resume, the picker or the permission prompt still waited for, and no
// audio of the other state reaches the host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_fixture.h"
#include "common/base64.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::status;
using Lines = std::vector<json>;

using testing::kBothActive;
using testing::kGranted;
using testing::kMicOnlyActive;
using testing::kMono16k;
using testing::kOpening;
using testing::kSelected;

// Hands `commands` to the main queue together, as the control reader does with lines that
// arrive at once, and runs everything that follows.
void sendTogether(CaptureFixture& f, const std::vector<std::string>& commands) {
  for (const auto& line : commands) {
    f.mainQueue.post([&f, command = *decodeCaptureCommand(line)] { f.dispatcher.handle(command); });
  }
  f.mainQueue.runUntilIdle();
  f.systemQueue->runAll();
  f.mainQueue.runUntilIdle();
}

bool anyStreamRunning(const CaptureFixture& f) {
  for (const auto& stream : f.streams.streams()) {
    if (stream->isRunning())
      return true;
  }
  return false;
}

// The audio frames that reach the host when every source offers audio now.
Lines framesWhenSourcesOffer(CaptureFixture& f) {
  f.newLines(true);
  if (f.microphones.latest())
    f.deliver(3);
  for (const auto& stream : f.streams.streams())
    stream->deliverInFlight(SimSampleBuffer::sine(kMono16k, 4800, 440.0, 0.5));
  f.runSystemAudio();
  auto lines = f.newLines(true);
  std::erase_if(lines, [](const json& line) { return line["type"] != "audio_frame"; });
  return lines;
}

TEST(CapturePause, TheLastPauseOrResumeWins) {
  const std::string pause = R"({"type":"pause"})";
  const std::string resume = R"({"type":"resume"})";
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> arrange;
    std::vector<std::string> commands;  // sent together
    Lines expected;
    bool paused;
  };
  const auto pausedWithStream = [&](CaptureFixture& f) {
    f.startWithStream();
    f.send(pause);
  };
  const std::vector<Case> cases = {
      {"resume, then pause while the stream restarts",
       pausedWithStream,
       {resume, pause},
       {status("paused")},
       true},
      {"pause, then resume while the stream stops",
       &CaptureFixture::startWithStream,
       {pause, resume},
       {status("capturing")},
       false},
      {"two resumes", pausedWithStream, {resume, resume}, {status("capturing")}, false},
      {"resume, pause, resume",
       pausedWithStream,
       {resume, pause, resume},
       {status("capturing")},
       false},
      {"pause while the picker is open, then the user chooses",
       [](CaptureFixture& f) {
         f.startFullCapture();
         f.send(R"({"type":"pause"})");
         f.picker.select();
       },
       {},
       {status("paused"), kSelected, status("paused")},
       true},
      {"pause while the chosen stream starts",
       [](CaptureFixture& f) {
         f.startFullCapture();
         f.picker.select();  // its step is queued ahead of the pause
       },
       {pause},
       {status("paused")},
       true},
      {"mic-only, paused before the permission answer",
       [](CaptureFixture& f) {
         f.permission.setAutomaticAnswer(std::nullopt);
         f.startCapture("mic-only");
         f.send(R"({"type":"pause"})");
         f.permission.answerPending(true);
       },
       {},
       {status("awaiting-selection", "Requesting microphone access."), status("paused")},
       true},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.microphoneFormat = kMono16k;
    c.arrange(f);
    const std::size_t streamStarts =
        f.streams.latest() ? static_cast<std::size_t>(f.streams.latest()->startCount()) : 0;
    if (c.commands.empty()) {
      sendTogether(f, {});
    } else {
      f.newLines();
      sendTogether(f, c.commands);
    }
    auto lines = f.newLines();
    if (c.commands.empty()) {
      // Everything from the start on: keep what the pause and the answers wrote.
      std::erase_if(lines, [](const json& line) {
        return line == kGranted || line == kOpening ||
               line == status("awaiting-selection",
                              "Requesting microphone access and content selection.");
      });
    }
    EXPECT_EQ(lines, c.expected) << c.name;
    EXPECT_TRUE(f.service->isActive()) << c.name;
    EXPECT_EQ(f.service->isPaused(), c.paused) << c.name;
    const bool engineRunning = f.microphones.latest() && f.microphones.latest()->isRunning();
    EXPECT_EQ(engineRunning, !c.paused) << c.name;
    EXPECT_EQ(anyStreamRunning(f), !c.paused && f.service->hasSystemStream()) << c.name;
    if (f.streams.latest() && !c.paused && streamStarts > 0) {
      EXPECT_EQ(f.streams.latest()->startCount(), static_cast<int>(streamStarts) + 1)
          << c.name << ": the stream is started again once";
    }
    const Lines frames = framesWhenSourcesOffer(f);
    if (c.paused) {
      EXPECT_EQ(frames.size(), 0u) << c.name;
    } else {
      EXPECT_FALSE(frames.empty()) << c.name;
    }
  }
}

// A choice made while paused starts nothing then; resume starts its stream, and the capture
// runs on the new source, the one it had before the pause having been let go.
TEST(CapturePause, ASourceChosenWhilePausedIsUsedOnResume) {
  for (const bool hadStream : {false, true}) {
    CaptureFixture f;
    if (hadStream) {
      f.startWithStream();
      f.send(R"({"type":"select"})");
      f.mainQueue.advance(250ms);
    } else {
      f.startFullCapture();
    }
    const auto before = f.streams.streams().size();
    f.send(R"({"type":"pause"})");
    f.picker.select();
    f.mainQueue.runUntilIdle();
    f.newLines();
    EXPECT_EQ(f.streams.streams().size(), before) << hadStream << ": no stream while paused";

    f.send(R"({"type":"resume"})");
    EXPECT_EQ(f.newLines(), (Lines{kBothActive})) << hadStream;
    ASSERT_EQ(f.streams.streams().size(), before + 1) << hadStream;
    EXPECT_TRUE(f.streams.latest()->isRunning()) << hadStream;
    EXPECT_FALSE(f.service->isPaused()) << hadStream;
    EXPECT_TRUE(f.microphones.latest()->isRunning()) << hadStream;
    for (std::size_t i = 0; i < before; ++i)
      EXPECT_FALSE(f.streams.streams()[i]->isRunning()) << hadStream;
  }
}

// Paused before the permission answer: the answer starts nothing, and resume carries the
// start on as if the answer had come just now.
TEST(CapturePause, AStartPausedBeforeThePermissionAnswerGoesOnAtResume) {
  struct Case {
    const char* mode;
    Lines onResume;
  };
  const std::vector<Case> cases = {
      {"mic-only", {kGranted, kMicOnlyActive}},
      {"", {kGranted, kOpening}},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    f.permission.setAutomaticAnswer(std::nullopt);
    f.startCapture(c.mode);
    f.send(R"({"type":"pause"})");
    f.permission.answerPending(true);
    f.mainQueue.advance(5s);
    f.newLines();
    EXPECT_TRUE(f.microphones.streams().empty()) << c.mode;
    EXPECT_EQ(f.picker.presentCount(), 0) << c.mode;

    f.send(R"({"type":"resume"})");
    EXPECT_EQ(f.newLines(), c.onResume) << c.mode;
    ASSERT_EQ(f.microphones.streams().size(), 1u) << c.mode;
    EXPECT_TRUE(f.microphone().isRunning()) << c.mode;
    EXPECT_FALSE(f.service->isPaused()) << c.mode;
  }
  // Resumed before the answer: the start goes on as usual when it comes.
  CaptureFixture f;
  f.permission.setAutomaticAnswer(std::nullopt);
  f.startCapture("mic-only");
  f.send(R"({"type":"pause"})");
  f.send(R"({"type":"resume"})");
  f.newLines();
  f.permission.answerPending(true);
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kGranted, kMicOnlyActive}));
  EXPECT_FALSE(f.service->isPaused());
}

// Waits on the calling thread until `condition` holds, for at most a few seconds.
bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::yield();
  }
  return true;
}

std::unique_ptr<PCMBuffer> monoBuffer(std::uint32_t frames, float value) {
  auto buffer = PCMBuffer::create(kMono16k, frames);
  buffer->setFrameLength(frames);
  for (std::uint32_t i = 0; i < frames; ++i)
    buffer->floatChannelData()[0][i] = value;
  return buffer;
}

// Whether every sample of the first frame of `source` in `lines` is silent.
bool firstFrameIsSilent(const Lines& lines, const std::string& source) {
  for (const auto& line : lines) {
    if (line["type"] != "audio_frame" || line["source"] != source)
      continue;
    const auto bytes = decodeBase64Strict(line["data"].get<std::string>()).value();
    return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
  }
  ADD_FAILURE() << "no " << source << " frame";
  return false;
}

// The host clock of a voice-duplex capture with the latency log on, read by the tap after its
// paused check: held once, until the capture is paused, it stands for a tap call that is past
// the check when the pause comes.
class HeldHostClock final : public HostClock {
 public:
  explicit HeldHostClock(std::function<bool()> release) : release_(std::move(release)) {}
  std::uint64_t nowHostTime() const override {
    if (holdNext.exchange(false)) {
      held = true;
      waitFor(release_);
    }
    return 0;
  }
  double secondsForHostTime(std::uint64_t) const override { return 0; }
  mutable std::atomic<bool> holdNext = false;
  mutable std::atomic<bool> held = false;

 private:
  std::function<bool()> release_;
};

TEST(CapturePause, AudioFromBeforeAPauseNeverReachesAFrameAfterTheResume) {
  // Microphone: 1000-sample buffers leave part of a 20 ms frame pending after each one.
  {
    CaptureFixture f;
    f.microphoneFormat = kMono16k;
    f.environment.set(CaptureService::kLatencyLogVariable, "true");
    std::shared_ptr<CaptureService> service;
    HeldHostClock clock([&service] { return service->isPaused(); });
    CapturePlatform platform{f.mainQueue,   f.mainQueue,   clock,    f.permission,
                             f.microphones, f.environment, f.picker, f.streams};
    service =
        CaptureService::create(*f.output.writer, platform, std::make_unique<ManualSerialQueue>());
    service->start(true, true, true, {});
    f.mainQueue.runUntilIdle();
    const auto loud = monoBuffer(1000, 0.5f);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(f.microphone().deliver(*loud, AudioTime{}));
    clock.holdNext = true;
    std::thread tap([&] { f.microphone().deliver(*loud, AudioTime{}); });
    ASSERT_TRUE(waitFor([&] { return clock.held.load(); }));
    service->pause();
    tap.join();
    f.newLines(true);
    service->resume();
    const auto silent = monoBuffer(1000, 0.0f);
    f.microphone().deliver(*silent, AudioTime{});
    f.microphone().deliver(*silent, AudioTime{});
    EXPECT_TRUE(firstFrameIsSilent(f.newLines(true), "microphone"));
    service->stop(false, std::nullopt);
    f.mainQueue.runUntilIdle();
  }
  // System audio: a sample buffer past its paused check, framed only after the pause has
  // returned (the host clock it reads once converted is held).
  {
    CaptureFixture f;
    std::shared_ptr<CaptureService> service;
    HeldHostClock clock([&service] { return service->isPaused(); });
    CapturePlatform platform{f.mainQueue,   f.mainQueue,   clock,    f.permission,
                             f.microphones, f.environment, f.picker, f.streams};
    auto* systemQueue = new ManualSerialQueue;
    service = CaptureService::create(*f.output.writer, platform,
                                     std::unique_ptr<SerialQueue>(systemQueue));
    service->start(true, false, false, {});
    f.mainQueue.advance(250ms);  // the picker is shown
    f.picker.select();
    f.mainQueue.runUntilIdle();
    const auto stream = f.streams.latest();
    ASSERT_TRUE(stream);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(stream->deliver(SimSampleBuffer::sine(kMono16k, 1000, 440.0, 0.5, i * 1000)));
    systemQueue->runAll();
    clock.holdNext = true;
    stream->deliver(SimSampleBuffer::sine(kMono16k, 1000, 440.0, 0.5, 3000));
    std::thread queue([&] { systemQueue->runOne(); });
    ASSERT_TRUE(waitFor([&] { return clock.held.load(); }));
    service->pause();
    queue.join();
    f.mainQueue.runUntilIdle();
    systemQueue->runAll();
    f.newLines(true);
    service->resume();
    f.mainQueue.runUntilIdle();
    stream->deliver(SimSampleBuffer::sine(kMono16k, 4000, 440.0, 0.0));
    systemQueue->runAll();
    EXPECT_TRUE(firstFrameIsSilent(f.newLines(true), "system"));
    service->stop(false, std::nullopt);
    f.mainQueue.runUntilIdle();
  }
}

}  // namespace
}  // namespace nimbel
