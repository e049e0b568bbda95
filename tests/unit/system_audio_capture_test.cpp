#include <gtest/gtest.h>

#include "capture_fixture.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::status;
using Lines = std::vector<json>;

using testing::kBothActive;
using testing::kFlowing;
using testing::kOpening;
using testing::kSelected;
using testing::kStreamFormat;
const json kNoSamples =
    status("capturing",
           "No system audio samples arrived. Check Screen & System Audio "
           "Recording permission and select the app or display producing audio.");
const json kNotConverted = status("capturing",
                                  "System audio samples arrived but could not be converted to PCM. "
                                  "The microphone stream is still active.");
const json kNoFrameYet = status(
    "capturing", "System audio samples arrived, but no complete PCM frame was produced yet.");
const json kDenied = status(
    "capturing",
    "Microphone is active. macOS denied system audio capture. Allow Tessaro Capture in System "
    "Settings > Privacy & Security > Screen & System Audio Recording, then stop and start capture "
    "again.");

// A full capture with its picker open, the lines so far read; the selection is left to the test.
void openPicker(CaptureFixture& f) {
  f.startFullCapture();
  f.newLines();
}

// A full capture with a running system stream, the lines so far read.
void runSystemStream(CaptureFixture& f) {
  f.startWithStream();
  f.newLines();
}

// Hands `count` 100 ms buffers of a 48 kHz stereo sine to the current stream and runs them.
void deliverSystemAudio(CaptureFixture& f, int count) {
  for (int i = 0; i < count; ++i) {
    f.streams.latest()->deliver(SimSampleBuffer::sine(kStreamFormat, 4800, 1000.0, 0.5, i * 4800));
  }
  f.runSystemAudio();
}

TEST(SystemAudioCapture, FullCaptureFromPickerToFramesToStop) {
  CaptureFixture f;
  f.send(R"({"type":"start","consentConfirmed":true})");
  EXPECT_EQ(
      f.newLines(),
      (Lines{status("awaiting-selection", "Requesting microphone access and content selection."),
             status("awaiting-selection",
                    "Microphone permission granted; starting microphone capture."),
             kOpening}));
  EXPECT_TRUE(f.service->isPickerRegistered());
  f.mainQueue.advance(249ms);
  EXPECT_EQ(f.picker.presentCount(), 0) << "shown a quarter second after the request";
  f.mainQueue.advance(1ms);
  EXPECT_EQ(f.picker.presentCount(), 1);
  EXPECT_TRUE(f.picker.isActive());

  f.picker.select();
  EXPECT_EQ(f.newLines(), (Lines{kSelected}));
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kBothActive}));
  const auto stream = f.streams.latest();
  ASSERT_TRUE(stream);
  const StreamConfiguration& config = stream->configuration();
  EXPECT_EQ(std::tie(config.sampleRate_hz, config.channelCount), std::make_tuple(16000u, 1u));

  deliverSystemAudio(f, 5);
  const auto lines = f.newLines(true);
  std::vector<std::int64_t> sequences;
  int flowing = 0;
  for (const auto& line : lines) {
    if (line == kFlowing)
      ++flowing;
    if (line["type"] == "audio_frame" && line["source"] == "system")
      sequences.push_back(line["sequence"]);
  }
  EXPECT_EQ(flowing, 1);
  // 500 ms in, less what the resampler still holds back: four or five frames, numbered from 0.
  ASSERT_GE(sequences.size(), 4u);
  for (std::size_t i = 0; i < sequences.size(); ++i)
    EXPECT_EQ(sequences[i], static_cast<std::int64_t>(i));
  f.advanceWithAudio(3s, /*microphone=*/false, /*system=*/true);
  EXPECT_EQ(f.newLines(), Lines{}) << "the flow check is quiet when frames flow";

  f.send(R"({"type":"stop"})");
  EXPECT_EQ(f.newLines(), (Lines{status("stopped")}));
  EXPECT_FALSE(stream->isRunning());
  EXPECT_FALSE(f.picker.isActive());
  EXPECT_EQ(f.picker.observerCount(), 0u);
  EXPECT_FALSE(f.service->hasSystemStream());
}

TEST(SystemAudioCapture, StreamStartFailuresKeepTheMicrophoneRunning) {
  struct Case {
    const char* name;
    std::function<void(SimCaptureStream&)> arrange;
    json expected;
  };
  const auto couldNotStart = [](const std::string& description) {
    return status("capturing", "Microphone is active, but system audio could not start: " +
                                   description + ". You can stop and retry system audio capture.");
  };
  const std::vector<Case> cases = {
      {"output refused", [](SimCaptureStream& s) { s.addOutputError = "no audio output"; },
       couldNotStart("no audio output")},
      {"start refused", [](SimCaptureStream& s) { s.startError = "stream busy"; },
       couldNotStart("stream busy")},
      {"declined TCC marker", [](SimCaptureStream& s) { s.startError = "The user declined TCCs"; },
       kDenied},
      {"user declined in capitals",
       [](SimCaptureStream& s) { s.startError = "Start failed: USER DECLINED access"; }, kDenied},
      // The core goes by the kind alone: a denial in any words is a denial, and words that
      // read like one are not when the platform says otherwise.
      {"denied in other words",
       [](SimCaptureStream& s) {
         s.startError = "Access denied";
         s.failureKind = PlatformFailure::Kind::kDenied;
       },
       kDenied},
      {"denial words of another kind",
       [](SimCaptureStream& s) {
         s.startError = "The user declined TCCs";
         s.failureKind = PlatformFailure::Kind::kUnavailable;
       },
       couldNotStart("The user declined TCCs")},
      {"output refused as a denial",
       [](SimCaptureStream& s) {
         s.addOutputError = "not allowed";
         s.failureKind = PlatformFailure::Kind::kDenied;
       },
       kDenied},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    openPicker(f);
    f.streams.configure = c.arrange;
    f.picker.select();
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), (Lines{kSelected, c.expected})) << c.name;
    EXPECT_TRUE(f.service->isActive()) << c.name;
    EXPECT_FALSE(f.service->hasSystemStream()) << c.name;
    EXPECT_TRUE(f.microphone().isRunning()) << c.name;
  }
}

TEST(SystemAudioCapture, FlowCheckThreeSecondsAfterTheStreamStarts) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> feed;
    Lines expected;
    bool flowing = false;  // the stream keeps delivering until the check
  };
  const auto broken = [](CaptureFixture& f, std::unique_ptr<SimSampleBuffer> buffer) {
    f.streams.latest()->deliver(std::move(buffer));
    f.runSystemAudio();
  };
  const std::vector<Case> cases = {
      {"nothing arrives", [](CaptureFixture&) {}, {kNoSamples}},
      {"samples not to be had",
       [&](CaptureFixture& f) { broken(f, SimSampleBuffer::unreadable(kStreamFormat, 480)); },
       {kNotConverted}},
      {"planes that do not match the format",
       [&](CaptureFixture& f) {
         broken(f, std::make_unique<SimSampleBuffer>(kStreamFormat, 480,
                                                     std::vector<std::vector<std::byte>>(1)));
       },
       {kNotConverted}},
      {"one failure among many frames",
       [&](CaptureFixture& f) {
         deliverSystemAudio(f, 8);
         broken(f, SimSampleBuffer::unreadable(kStreamFormat, 480));
         deliverSystemAudio(f, 8);
       },
       {kNotConverted},
       true},
      {"samples but no whole frame yet",
       [](CaptureFixture& f) {
         f.streams.latest()->deliver(SimSampleBuffer::sine(kStreamFormat, 960, 440.0, 0.5));
         f.runSystemAudio();
       },
       {kNoFrameYet}},
      {"frames flow", [](CaptureFixture& f) { deliverSystemAudio(f, 3); }, {}, true},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    runSystemStream(f);
    c.feed(f);
    f.newLines();
    if (c.flowing) {
      f.advanceWithAudio(2999ms, /*microphone=*/false, /*system=*/true);
    } else {
      f.mainQueue.advance(2999ms);
    }
    EXPECT_EQ(f.newLines(), Lines{}) << c.name;
    f.mainQueue.advance(1ms);
    EXPECT_EQ(f.newLines(), c.expected) << c.name;
  }
}

TEST(SystemAudioCapture, PausedBuffersCountAsSamplesOnly) {
  CaptureFixture f;
  runSystemStream(f);

  f.send(R"({"type":"pause"})");
  EXPECT_EQ(f.newLines(), (Lines{status("paused")}));
  f.streams.latest()->deliverInFlight(SimSampleBuffer::sine(kStreamFormat, 4800, 440.0, 0.5));
  f.runSystemAudio();
  const auto counters = f.service->counters();
  EXPECT_EQ(counters.systemAudioSamples, 1);
  EXPECT_EQ(counters.systemAudioConversionFailures, 0);
  EXPECT_EQ(counters.systemAudioFramesEmitted, 0);
  EXPECT_EQ(f.newLines(true), Lines{});
}

TEST(SystemAudioCapture, PauseAndResumeStopAndRestartTheStream) {
  CaptureFixture f;
  runSystemStream(f);
  const auto stream = f.streams.latest();
  f.send(R"({"type":"pause"})");
  EXPECT_EQ(f.newLines(), (Lines{status("paused")}));
  EXPECT_FALSE(stream->isRunning());
  EXPECT_FALSE(f.microphone().isRunning());

  f.send(R"({"type":"resume"})");
  EXPECT_EQ(f.newLines(), (Lines{status("capturing")}));
  EXPECT_TRUE(stream->isRunning());
  EXPECT_TRUE(f.microphone().isRunning());
  EXPECT_FALSE(f.service->isPaused());
}

TEST(SystemAudioCapture, StreamFailuresOnPauseAndResumeEndTheCapture) {
  for (const bool failOnPause : {true, false}) {
    CaptureFixture f;
    runSystemStream(f);
    if (failOnPause) {
      f.streams.latest()->stopError = "cannot stop";
    } else {
      f.send(R"({"type":"pause"})");
      f.newLines();
      f.streams.latest()->startError = "cannot start";
    }
    f.send(failOnPause ? R"({"type":"pause"})" : R"({"type":"resume"})");
    EXPECT_EQ(f.newLines(),
              (Lines{status("error", failOnPause ? "Could not pause system audio capture."
                                                 : "Could not resume system audio capture.")}));
    EXPECT_FALSE(f.service->isActive());
    EXPECT_FALSE(f.service->hasMicrophoneStream());
    EXPECT_EQ(f.picker.observerCount(), 0u);
  }
}

// The stream answers a pause or resume later, on the main queue; a command queued right behind
// it may end the capture first. The late answer then says nothing: no "capturing" or "paused"
// after the capture's end, and no error before a "stopped".
TEST(SystemAudioCapture, APauseOrResumeAnsweredAfterTheCaptureEndedSaysNothing) {
  struct Case {
    const char* name;
    bool pausedFirst;
    const char* stopError;
    const char* startError;
    std::vector<std::string> commands;  // queued together, as the reader hands them over
    Lines expected;
  };
  const json kPauseRefused = status("error", "Could not pause system audio capture.");
  const std::vector<Case> cases = {
      {"refused pause, then resume",
       false,
       "cannot stop",
       nullptr,
       {R"({"type":"pause"})", R"({"type":"resume"})"},
       {kPauseRefused}},
      {"refused pause, then stop",
       false,
       "cannot stop",
       nullptr,
       {R"({"type":"pause"})", R"({"type":"stop"})"},
       {status("stopped")}},
      {"refused resume, then stop",
       true,
       nullptr,
       "cannot start",
       {R"({"type":"resume"})", R"({"type":"stop"})"},
       {status("stopped")}},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    runSystemStream(f);
    if (c.pausedFirst) {
      f.send(R"({"type":"pause"})");
      f.newLines();
    }
    const auto stream = f.streams.latest();
    if (c.stopError)
      stream->stopError = c.stopError;
    if (c.startError)
      stream->startError = c.startError;
    for (const auto& line : c.commands) {
      f.mainQueue.post(
          [&f, command = *decodeCaptureCommand(line)] { f.dispatcher.handle(command); });
    }
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), c.expected) << c.name;
    EXPECT_FALSE(f.service->isActive()) << c.name;
    EXPECT_FALSE(f.service->isPaused()) << c.name;
    f.mainQueue.advance(5s);
    EXPECT_EQ(f.newLines(), Lines{}) << c.name;
  }
}

TEST(SystemAudioCapture, ResumeWithoutAStreamWaitsForASelectionThatResumesEverything) {
  CaptureFixture f;
  openPicker(f);  // picker open, nothing chosen yet
  f.send(R"({"type":"pause"})");
  f.newLines();
  const bool wasActive = f.picker.isActive();
  f.send(R"({"type":"resume"})");
  EXPECT_EQ(
      f.newLines(),
      (Lines{status("awaiting-selection", "Choose a content source to resume system audio.")}));
  EXPECT_EQ(f.picker.presentCount(), 2);
  EXPECT_EQ(f.picker.isActive(), wasActive);
  EXPECT_TRUE(f.service->isPaused());
  EXPECT_FALSE(f.microphone().isRunning());

  f.picker.select();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kSelected, kBothActive}));
  EXPECT_FALSE(f.service->isPaused());
  EXPECT_TRUE(f.microphone().isRunning());
}

TEST(SystemAudioCapture, PickerCancelFailureAndLateAnswers) {
  {
    CaptureFixture f;
    openPicker(f);
    f.picker.cancel();
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(),
              (Lines{status("stopped", "Content selection was cancelled in the macOS picker.")}));
    EXPECT_FALSE(f.service->isActive());
    f.picker.cancel();  // no observer any more, and idle anyway
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), Lines{});
  }
  {
    CaptureFixture f;
    openPicker(f);
    f.picker.failToStart("picker unavailable");
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(),
              (Lines{status("capturing",
                            "Microphone is active, but the macOS audio source picker could not "
                            "start: picker unavailable. Stop and start capture to try again.")}));
    EXPECT_TRUE(f.service->isActive());
  }
  for (const auto& [command, answer] : {std::pair{R"({"type":"stop"})", status("stopped")},
                                        std::pair{R"({"type":"pause"})", status("paused")}}) {
    // The failure meets a stop or a pause already queued: nothing after "stopped", and no
    // "capturing" while paused.
    CaptureFixture f;
    openPicker(f);
    f.newLines();
    f.mainQueue.post([&f, c = *decodeCaptureCommand(command)] { f.dispatcher.handle(c); });
    f.picker.failToStart("picker unavailable");
    f.mainQueue.runUntilIdle();
    EXPECT_EQ(f.newLines(), Lines{answer}) << command;
  }
  {
    // Stopped within the quarter second: the picker is never shown.
    CaptureFixture f;
    f.send(R"({"type":"start","consentConfirmed":true})");
    f.send(R"({"type":"stop"})");
    f.mainQueue.advance(1s);
    EXPECT_EQ(f.picker.presentCount(), 0);
  }
  {
    // A selection made just before a stop, whose step runs after it: nothing starts and
    // nothing is reported for a capture that has ended.
    CaptureFixture f;
    openPicker(f);
    f.picker.select();
    f.send(R"({"type":"stop"})");
    EXPECT_EQ(f.newLines(), (Lines{kSelected, status("stopped")}));
    for (const auto& stream : f.streams.streams())
      EXPECT_FALSE(stream->isRunning());
    EXPECT_FALSE(f.service->hasSystemStream());
  }
}

// A source chosen around a stop: whether the stream would start, fail to start or refuse its
// output, and whether the stop is handled before or after the stream is asked to start, nothing
// of that stream is reported after "stopped" and no stream is left running.
TEST(SystemAudioCapture, ASelectionMeetingAStopReportsNothingAfterStopped) {
  const std::vector<std::pair<const char*, std::function<void(SimCaptureStream&)>>> streams = {
      {"stream starts", [](SimCaptureStream&) {}},
      {"start refused", [](SimCaptureStream& s) { s.startError = "The user declined TCCs"; }},
      {"output refused", [](SimCaptureStream& s) { s.addOutputError = "no audio output"; }},
  };
  for (const auto& [name, arrange] : streams) {
    for (const bool stopFirst : {true, false}) {
      CaptureFixture f;
      openPicker(f);
      f.streams.configure = arrange;
      const auto stop = [&f] {
        f.mainQueue.post(
            [&f] { f.dispatcher.handle(*decodeCaptureCommand(R"({"type":"stop"})")); });
      };
      if (stopFirst)
        stop();  // already queued when the selection comes
      f.picker.select();
      if (!stopFirst)
        stop();
      f.mainQueue.runUntilIdle();
      // A stream refused while the capture still ran may say so, before the end.
      const auto lines = f.newLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), status("stopped"))
          << name << (stopFirst ? ", stop first" : ", selection first");
      EXPECT_EQ(std::count(lines.begin(), lines.end(), status("stopped")), 1) << name;
      for (const auto& stream : f.streams.streams())
        EXPECT_FALSE(stream->isRunning()) << name;
    }
  }
}

TEST(SystemAudioCapture, SelectInAMicrophoneOnlyCaptureShowsThePickerButHearsNoAnswer) {
  CaptureFixture f;
  f.startCapture("mic-only");
  f.newLines();
  f.send(R"({"type":"select"})");
  f.mainQueue.advance(250ms);
  EXPECT_EQ(f.newLines(), (Lines{kOpening}));
  EXPECT_EQ(f.picker.presentCount(), 1);
  f.picker.select();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), Lines{});
  EXPECT_TRUE(f.streams.streams().empty());
}

TEST(SystemAudioCapture, StreamStopsAndReplacedStreams) {
  CaptureFixture f;
  runSystemStream(f);
  const auto first = f.streams.latest();
  deliverSystemAudio(f, 2);
  f.newLines(true);

  // A second selection replaces the stream: the old one is stopped, and neither a later stop
  // report from it nor its flow check says anything.
  f.send(R"({"type":"select"})");
  f.mainQueue.advance(250ms);
  f.picker.select();
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), (Lines{kOpening, kSelected, kBothActive}));
  const auto second = f.streams.latest();
  ASSERT_NE(first, second);
  EXPECT_FALSE(first->isRunning());
  first->stopWithError("old stream gone");
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(), Lines{});
  EXPECT_TRUE(f.service->hasSystemStream());

  // The current stream's own stop clears it; the capture goes on with the microphone.
  second->stopWithError("display disconnected");
  f.mainQueue.runUntilIdle();
  EXPECT_EQ(f.newLines(),
            (Lines{status("capturing",
                          "Microphone is still active, but system audio stopped: "
                          "display disconnected. Stop and start capture to retry.")}));
  EXPECT_FALSE(f.service->hasSystemStream());
  f.mainQueue.advance(3s);
  EXPECT_EQ(f.newLines(), Lines{}) << "flow checks of streams no longer held say nothing";
  EXPECT_TRUE(f.service->isActive());

  // While paused a stream stop changes nothing.
  CaptureFixture g;
  runSystemStream(g);
  g.send(R"({"type":"pause"})");
  g.newLines();
  g.streams.latest()->stopWithError("late");
  g.mainQueue.runUntilIdle();
  EXPECT_EQ(g.newLines(), Lines{});
  EXPECT_TRUE(g.service->hasSystemStream());
}

// The platform's words inside a status text: words that end in a full stop keep it, and the
// closing sentence does not add a second one.
TEST(SystemAudioCapture, PlatformWordsEndingInAFullStopGetNoSecondOne) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&, const std::string& words)> cause;
    std::string leadIn;
    std::string closing;
  };
  const std::vector<Case> cases = {
      {"stream start refused",
       [](CaptureFixture& f, const std::string& words) {
         f.streams.configure = [words](SimCaptureStream& s) { s.startError = words; };
         f.picker.select();
       },
       "Microphone is active, but system audio could not start: ",
       " You can stop and retry system audio capture."},
      {"picker failed",
       [](CaptureFixture& f, const std::string& words) { f.picker.failToStart(words); },
       "Microphone is active, but the macOS audio source picker could not start: ",
       " Stop and start capture to try again."},
      {"stream stopped",
       [](CaptureFixture& f, const std::string& words) {
         f.picker.select();
         f.mainQueue.runUntilIdle();
         f.newLines();
         f.streams.latest()->stopWithError(words);
       },
       "Microphone is still active, but system audio stopped: ",
       " Stop and start capture to retry."},
  };
  for (const Case& c : cases) {
    for (const std::string words : {"The stream stopped unexpectedly", "Gone."}) {
      CaptureFixture f;
      openPicker(f);
      c.cause(f, words);
      f.mainQueue.runUntilIdle();
      const std::string sentence = words.ends_with('.') ? words : words + ".";
      Lines lines = f.newLines();
      std::erase(lines, kSelected);
      EXPECT_EQ(lines, (Lines{status("capturing", c.leadIn + sentence + c.closing)}))
          << c.name << ": " << words;
    }
  }
}

}  // namespace
}  // namespace nimbel

namespace nimbel {
namespace {

// Buffers of a stream that is not the capture's current one, which a quick stop and start or a
// stream that refused to stop still hands over: none of them is counted, converted or framed.
TEST(SystemAudioCapture, BuffersOfAnyStreamButTheCurrentOneAreDropped) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> next;  // ends the first stream's capture, starts anew
  };
  const auto stopAndStart = [](const std::string& mode, const char* stopError) {
    return [mode, stopError](CaptureFixture& f) {
      if (stopError)
        f.streams.latest()->stopError = stopError;
      for (const std::string& line :
           {std::string(R"({"type":"stop"})"),
            R"({"type":"start","consentConfirmed":true,"mode":")" + mode + R"("})"}) {
        f.mainQueue.post(
            [&f, command = *decodeCaptureCommand(line)] { f.dispatcher.handle(command); });
      }
      f.mainQueue.runUntilIdle();
    };
  };
  const std::vector<Case> cases = {
      {"in flight after a quick stop and a mic-only start", stopAndStart("mic-only", nullptr)},
      {"a stream whose stop failed, then a mic-only capture",
       stopAndStart("mic-only", "cannot stop")},
      {"in flight into a full capture still choosing", stopAndStart("", nullptr)},
      {"a stream replaced by a second choice",
       [](CaptureFixture& f) {
         f.send(R"({"type":"select"})");
         f.mainQueue.advance(250ms);
         f.picker.select();
         f.mainQueue.runUntilIdle();
       }},
  };
  for (const auto& c : cases) {
    CaptureFixture f;
    runSystemStream(f);
    const auto old = f.streams.latest();
    deliverSystemAudio(f, 2);  // the old capture's converter and pending bytes
    c.next(f);
    const auto current = f.streams.latest() != old ? f.streams.latest() : nullptr;
    const auto before = f.service->counters();
    f.newLines(true);
    for (int i = 0; i < 10; ++i)
      old->deliverInFlight(SimSampleBuffer::sine(kStreamFormat, 4800, 1000.0, 0.5));
    f.runSystemAudio();
    const auto after = f.service->counters();
    EXPECT_EQ(after.systemAudioSamples, before.systemAudioSamples) << c.name;
    EXPECT_EQ(after.systemAudioConversionFailures, before.systemAudioConversionFailures) << c.name;
    EXPECT_EQ(after.systemAudioFramesEmitted, before.systemAudioFramesEmitted) << c.name;
    EXPECT_EQ(f.newLines(true), Lines{}) << c.name;

    if (!current)
      continue;
    // The current stream, in another format, is converted on its own.
    const AudioFormat mono16k{SampleFormat::kFloat32, 16000.0, 1, false};
    for (int i = 0; i < 3; ++i)
      current->deliver(SimSampleBuffer::sine(mono16k, 1600, 440.0, 0.5, i * 1600));
    f.runSystemAudio();
    EXPECT_EQ(f.service->counters().systemAudioConversionFailures, 0) << c.name;
    EXPECT_EQ(f.service->counters().systemAudioFramesEmitted - before.systemAudioFramesEmitted, 3)
        << c.name;
  }
}

// The user chooses a source just as the host stops and starts again: the choice belongs to the
// capture it was made in, and starts nothing in the next one.
TEST(SystemAudioCapture, AChoiceRacingAStopAndAStartBelongsToTheCaptureItWasMadeIn) {
  CaptureFixture f;
  openPicker(f);
  for (const char* line : {R"({"type":"stop"})", R"({"type":"start","consentConfirmed":true})"}) {
    f.mainQueue.post([&f, command = *decodeCaptureCommand(line)] { f.dispatcher.handle(command); });
  }
  f.picker.select();  // its step is queued behind the stop and the start
  f.mainQueue.runUntilIdle();
  const auto lines = f.newLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kBothActive), 0);
  EXPECT_TRUE(f.streams.streams().empty());
  EXPECT_FALSE(f.service->hasSystemStream());
  EXPECT_TRUE(f.service->isActive());
}

}  // namespace
}  // namespace nimbel
