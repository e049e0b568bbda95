// A seeded random storm of host commands and platform events against one capture service on
// the simulated platform and the manual main queue. After every step it checks what must hold
// whatever happened before: at most one live engine and one wanted system stream, nothing left
// running by an idle service, every written line valid against the output schema, frame numbers
// that only go up, and a capture life in the output that opens once and ends once. A failure
// prints the seed, the step and the last actions, so that the run can be replayed.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture_fixture.h"
#include "common/base64.h"
#include "control/control_reader.h"
#include "output_schema_check.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::OutputSchemaCheck;

using testing::kStreamFormat;

// Errors that end a capture (docs/protocol.md, "The life of a capture"); every other error
// answers a command and leaves the capture as it was.
bool endsCapture(const std::string& errorMessage) {
  static const std::vector<std::string> kEnding = {
      "Microphone permission was not granted.",
      "Could not start microphone capture: ",
      "Could not resume microphone capture.",
      "Could not pause system audio capture.",
      "Could not resume system audio capture.",
      "Microphone input changed and could not restart: ",
      "macOS voice processing is not receiving microphone audio.",
  };
  for (const auto& prefix : kEnding) {
    if (errorMessage.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

bool opensCapture(const json& line) {
  return line["type"] == "status" && line["state"] == "awaiting-selection" &&
         (line["message"] == "Requesting microphone access." ||
          line["message"] == "Requesting microphone access and content selection.");
}

class CaptureStorm {
 public:
  explicit CaptureStorm(std::uint32_t seed) : seed_(seed), random_(seed) {
    f_.permission.setAutomaticAnswer(true);
    f_.configureMicrophone = [this](SimMicrophoneStream& engine) {
      if (nextEngineStartError_)
        engine.setStartError(nextEngineStartError_);
      engine.setVoiceProcessingOutcome(nextVoiceProcessing_, "VPIO unit refused");
    };
    f_.streams.configure = [this](SimCaptureStream& stream) {
      stream.addOutputError = nextStreamOutputError_;
      stream.startError = nextStreamStartError_;
      stream.stopError = nextStreamStopError_;
      if (stream.stopError)
        mayRefuseStop_.insert(&stream);
    };
    newReader();
  }

  // Runs `steps` random steps; stops at the first broken invariant, which it reports.
  void run(int steps) {
    for (step_ = 0; step_ < steps && !failed_; ++step_) {
      takeOneStep();
      if (!failed_)
        checkInvariants();
    }
    if (!failed_)
      settle("end of the storm");
  }

  int capturesOpened() const { return capturesOpened_; }
  int framesSeen() const { return framesSeen_; }

 private:
  enum class Action {
    kStart,
    kStop,
    kPause,
    kResume,
    kSelect,
    kVoicePlay,
    kVoiceStop,
    kBadLine,
    kEndOfInput,
    kPermissionMode,
    kAnswerPermission,
    kPickerSelect,
    kPickerCancel,
    kPickerFail,
    kStreamStopsOnItsOwn,
    kStreamDelivers,
    kStreamFaults,
    kEngineFaults,
    kConfigurationChange,
    kTap,
    kRunMain,
    kAdvance,
    kRunSystemQueue,
    kRunCompletions,
    kRunWriter,
    kSettle,
    kCount
  };

  void takeOneStep() {
    // Weights in the order of Action; platform events and queue runs outnumber commands so
    // that captures live long enough to meet them.
    static const std::vector<double> kWeights = {
        6,    // start
        1.5,  // stop
        1.5,  // pause
        3,    // resume
        2,    // select
        5,    // voice-play
        1,    // voice-stop
        2,    // bad line
        0.2,  // end of input
        2,    // permission mode
        2,    // answer permission
        3,    // picker select
        0.7,  // picker cancel
        0.5,  // picker fail
        1,    // stream stops on its own
        6,    // stream delivers
        2,    // stream faults
        2,    // engine faults
        1,    // configuration change
        14,   // tap
        8,    // run main
        5,    // advance
        4,    // run system queue
        2,    // run completions
        8,    // run writer
        1,    // settle
    };
    static_assert(static_cast<std::size_t>(Action::kCount) == 26);
    std::discrete_distribution<int> pick(kWeights.begin(), kWeights.end());
    Action action = static_cast<Action>(pick(random_));
    if (inputEnded_ && action <= Action::kEndOfInput)
      action = Action::kRunMain;  // no more commands once the input has ended
    else if (action > Action::kStart && action <= Action::kVoiceStop && !f_.service->isActive() &&
             chance(0.6))
      action = Action::kStart;  // an idle service mostly hears a start next, as hosts do
    perform(action);
  }

  void perform(Action action) {
    switch (action) {
      case Action::kStart: {
        static const std::vector<std::string> kModes = {
            "", R"(,"mode":"mic-only")", R"(,"mode":"voice-duplex")", R"(,"mode":"karaoke")"};
        const std::string consent = chance(0.85)  ? R"(,"consentConfirmed":true)"
                                    : chance(0.5) ? R"(,"consentConfirmed":false)"
                                                  : "";
        sendLine(R"({"type":"start")" + consent + kModes[below(kModes.size())] + "}");
        break;
      }
      case Action::kStop:
        sendLine(R"({"type":"stop"})");
        break;
      case Action::kPause:
        sendLine(R"({"type":"pause"})");
        break;
      case Action::kResume:
        sendLine(R"({"type":"resume"})");
        break;
      case Action::kSelect:
        sendLine(R"({"type":"select"})");
        break;
      case Action::kVoicePlay:
        sendVoicePacket();
        break;
      case Action::kVoiceStop:
        if (chance(0.2)) {
          sendLine(R"({"type":"voice-stop"})");
        } else {
          sendLine(R"({"type":"voice-stop","responseId":)" + std::to_string(anyResponse()) + "}");
        }
        break;
      case Action::kBadLine:
        sendBadLine();
        break;
      case Action::kEndOfInput:
        note("end of input (read twice)");
        reader_->onEndOfInput();
        reader_->onEndOfInput();  // a reader that saw zero bytes again schedules nothing more
        inputEnded_ = true;
        stepsAfterEnd_ = 10 + below(30);
        break;
      case Action::kPermissionMode: {
        const double roll = uniform();
        if (roll < 0.72) {
          const auto delay = std::chrono::milliseconds(chance(0.5) ? 0 : below(600));
          f_.permission.setAutomaticAnswer(true, delay);
          note("permission: granted after " + std::to_string(delay.count()) + " ms");
        } else if (roll < 0.8) {
          f_.permission.setAutomaticAnswer(false);
          note("permission: refused");
        } else {
          f_.permission.setAutomaticAnswer(std::nullopt);
          note("permission: prompts wait for an answer");
        }
        break;
      }
      case Action::kAnswerPermission:
        if (f_.permission.pendingCount() > 0) {
          const bool granted = chance(0.8);
          note(std::string("permission answered: ") + (granted ? "granted" : "refused"));
          f_.permission.answerPending(granted);
        }
        break;
      case Action::kPickerSelect:
        if (f_.picker.isActive() || chance(0.1)) {
          note("picker: source chosen");
          f_.picker.select();
        }
        break;
      case Action::kPickerCancel:
        if (f_.picker.isActive()) {
          note("picker: cancelled");
          f_.picker.cancel();
        }
        break;
      case Action::kPickerFail:
        note("picker: failed to start");
        f_.picker.failToStart("picker unavailable");
        break;
      case Action::kStreamStopsOnItsOwn:
        if (auto stream = f_.streams.latest(); stream && stream->isRunning()) {
          note("stream " + streamName(*stream) + " stops with an error");
          stream->stopWithError("display disconnected");
        }
        break;
      case Action::kStreamDelivers:
        deliverSystemAudio();
        break;
      case Action::kStreamFaults:
        rollStreamFaults();
        break;
      case Action::kEngineFaults:
        rollEngineFaults();
        break;
      case Action::kConfigurationChange: {
        const auto& microphones = f_.microphones.streams();
        if (microphones.empty())
          break;
        const std::size_t index = chance(0.85) ? microphones.size() - 1 : below(microphones.size());
        note("device change of microphone stream " + std::to_string(index));
        microphones[index]->changeDevices();
        break;
      }
      case Action::kTap: {
        const auto& microphones = f_.microphones.streams();
        if (microphones.empty())
          break;
        const std::size_t index = chance(0.9) ? microphones.size() - 1 : below(microphones.size());
        const int count = 1 + below(3);
        const int delivered = deliverTap(*microphones[index], count);
        note("tap of microphone stream " + std::to_string(index) + ": " +
             std::to_string(delivered) + "/" + std::to_string(count) + " buffers");
        break;
      }
      case Action::kRunMain:
        note("main queue runs");
        f_.mainQueue.runUntilIdle();
        break;
      case Action::kAdvance: {
        static const std::vector<std::chrono::milliseconds> kSteps = {5ms, 20ms, 100ms, 250ms,
                                                                      1s,  3s,   4001ms};
        const auto by = kSteps[below(kSteps.size())];
        note("clock advances " + std::to_string(by.count()) + " ms");
        f_.mainQueue.advance(by);
        break;
      }
      case Action::kRunSystemQueue:
        if (chance(0.5)) {
          note("system-audio queue runs one task");
          f_.systemQueue->runOne();
        } else {
          note("system-audio queue runs");
          f_.systemQueue->runAll();
        }
        break;
      case Action::kRunCompletions:
        note("player completions run");
        f_.completions.runAll();
        break;
      case Action::kRunWriter:
        note("writer runs");
        f_.output.queue->runAll();
        break;
      case Action::kSettle:
        settle("settle");
        break;
      case Action::kCount:
        break;
    }
    if (inputEnded_ && --stepsAfterEnd_ <= 0) {
      // The single stop of the end of input has long run; whatever the platform did since,
      // the service is idle and quiet. The storm goes on with a new reader, as a new host
      // would, on the same service (frame numbers carry on).
      settle("after the end of input");
      if (!failed_ && f_.service->isActive())
        fail("a capture still runs after the end of input");
      newReader();
      inputEnded_ = false;
    }
  }

  // Host side.

  void newReader() {
    reader_ = std::make_unique<ControlReader>(f_.mainQueue, *f_.output.writer,
                                              [this](const CaptureCommand& command) {
                                                const bool wasActive = f_.service->isActive();
                                                f_.dispatcher.handle(command);
                                                // The host's last word on pausing the capture it
                                                // runs.
                                                if (command.type == "pause" && wasActive)
                                                  hostPaused_ = true;
                                                else if (command.type == "resume" && wasActive)
                                                  hostPaused_ = false;
                                                else if (command.type == "start" && !wasActive)
                                                  hostPaused_ = false;
                                              });
  }

  void sendLine(const std::string& line) {
    note(line.size() > 120 ? line.substr(0, 100) + "... (" + std::to_string(line.size()) + " bytes)"
                           : line);
    reader_->onBytes(line + "\n");
  }

  void sendVoicePacket() {
    if (chance(0.15))
      ++response_;
    static const std::string kValid = encodeBase64(ByteBuffer(960, 0x10));
    std::string data = kValid;
    int rate_hz = 24000;
    // Numbers until the line is built: GCC 12 at -O3 warns falsely (-Wrestrict) when a string
    // that held std::to_string's result is assigned a literal.
    auto response = chance(0.9) ? response_ : anyResponse();
    const double roll = uniform();
    if (roll < 0.04)
      data = encodeBase64(ByteBuffer(961, 1));  // odd length
    else if (roll < 0.08)
      data = "";
    else if (roll < 0.12)
      data = encodeBase64(ByteBuffer(1922, 1));  // longer than 40 ms
    else if (roll < 0.16)
      data = "AA*A";
    else if (roll < 0.20)
      rate_hz = 16000;
    else if (roll < 0.22)
      response = 0;
    if (chance(0.03)) {
      sendLine(R"({"type":"voice-play","responseId":)" + std::to_string(response) +
               R"(,"sampleRate":)" + std::to_string(rate_hz) + R"(,"data":")" + data +
               R"("})");  // no playbackId
      return;
    }
    sendLine(R"({"type":"voice-play","responseId":)" + std::to_string(response) +
             R"(,"playbackId":)" + std::to_string(++playback_) + R"(,"sampleRate":)" +
             std::to_string(rate_hz) + R"(,"data":")" + data + R"("})");
  }

  void sendBadLine() {
    static const std::vector<std::string> kBad = {
        "not json",
        "[]",
        "{}",
        R"({"type":5})",
        R"({"type":"pause","responseId":"7"})",
        R"({"type":"start","consentConfirmed":"yes"})",
        R"({"type":"Start","consentConfirmed":true})",  // unknown command
        R"({"type":"stop"} {"type":"stop"})",
        "   ",
        R"({"type":"voice-play","responseId":1.5})",
    };
    if (chance(0.1)) {
      // Past the size limit without an LF, then the LF: two answers, both from the reader.
      note("5000 bytes without an LF, then an LF");
      reader_->onBytes(std::string(5000, 'x'));
      reader_->onBytes("\n");
      return;
    }
    if (chance(0.1)) {
      sendLine(R"({"type":"stop","pad":")" + std::string(4100, 'p') + R"("})");  // too long
      return;
    }
    sendLine(kBad[below(kBad.size())]);
  }

  std::int64_t anyResponse() { return static_cast<std::int64_t>(below(response_ + 2)); }

  // Platform side.

  int deliverTap(SimMicrophoneStream& input, int count) {
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
      const auto format = input.tapFormat();
      if (!format)
        return delivered;
      auto buffer = PCMBuffer::create(*format, input.tapBufferSize_frames());
      buffer->setFrameLength(buffer->frameCapacity());
      float* const* planes = buffer->floatChannelData();
      for (std::uint32_t frame = 0; frame < buffer->frameLength(); ++frame, ++tapSample_) {
        const auto value =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * tapSample_ / 48000.0));
        for (std::uint32_t channel = 0; channel < format->channelCount; ++channel) {
          if (format->interleaved)
            planes[0][frame * format->channelCount + channel] = value;
          else
            planes[channel][frame] = value;
        }
      }
      if (input.deliver(*buffer, AudioTime{}))
        ++delivered;
    }
    return delivered;
  }

  void deliverSystemAudio() {
    const auto streams = f_.streams.streams();
    if (streams.empty())
      return;
    const auto& stream = chance(0.9) ? streams.back() : streams[below(streams.size())];
    const double roll = uniform();
    if (roll < 0.05) {
      note("stream " + streamName(*stream) + " hands over an unreadable buffer");
      stream->deliver(SimSampleBuffer::unreadable(kStreamFormat, 480));
    } else if (roll < 0.15) {
      note("stream " + streamName(*stream) + " hands over a buffer that was in flight");
      stream->deliverInFlight(
          SimSampleBuffer::sine(kStreamFormat, 4800, 1000.0, 0.5, systemSample_));
      systemSample_ += 4800;
    } else {
      const bool delivered =
          stream->deliver(SimSampleBuffer::sine(kStreamFormat, 4800, 1000.0, 0.5, systemSample_));
      systemSample_ += 4800;
      note("stream " + streamName(*stream) + " delivers 100 ms: " + (delivered ? "yes" : "no"));
    }
  }

  void rollStreamFaults() {
    const double roll = uniform();
    if (roll < 0.5) {
      nextStreamOutputError_.reset();
      nextStreamStartError_.reset();
      nextStreamStopError_.reset();
      if (chance(0.25))
        nextStreamOutputError_ = "no audio output";
      if (chance(0.25))
        nextStreamStartError_ = chance(0.5) ? "stream busy" : "The user declined TCCs";
      if (chance(0.2))
        nextStreamStopError_ = "cannot stop";
      note("next streams: output " + nextStreamOutputError_.value_or("ok") + ", start " +
           nextStreamStartError_.value_or("ok") + ", stop " + nextStreamStopError_.value_or("ok"));
    } else if (auto stream = f_.streams.latest()) {
      stream->startError = chance(0.5) ? std::optional<std::string>("cannot start") : std::nullopt;
      stream->stopError = chance(0.5) ? std::optional<std::string>("cannot stop") : std::nullopt;
      if (stream->stopError)
        mayRefuseStop_.insert(stream.get());
      note("stream " + streamName(*stream) + ": start " + stream->startError.value_or("ok") +
           ", stop " + stream->stopError.value_or("ok"));
    }
  }

  void rollEngineFaults() {
    const double roll = uniform();
    if (roll < 0.5) {
      nextEngineStartError_ =
          chance(0.15) ? std::optional<std::string>("Input device busy") : std::nullopt;
      nextVoiceProcessing_ = SimMicrophoneStream::VoiceProcessing::kWorks;
      if (chance(0.1))
        nextVoiceProcessing_ = SimMicrophoneStream::VoiceProcessing::kFails;
      else if (chance(0.05))
        nextVoiceProcessing_ = SimMicrophoneStream::VoiceProcessing::kReportsOff;
      note("next engines: start " + nextEngineStartError_.value_or("ok") + ", voice processing " +
           std::to_string(static_cast<int>(nextVoiceProcessing_)));
    } else if (auto engine = f_.microphones.latest()) {
      const bool failing = chance(0.4);
      engine->setStartError(failing ? std::optional<std::string>("device gone") : std::nullopt);
      note(std::string("latest engine: start ") + (failing ? "fails" : "works"));
    }
  }

  std::string streamName(const SimCaptureStream& stream) const {
    const auto streams = f_.streams.streams();
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].get() == &stream)
        return std::to_string(i);
    }
    return "?";
  }

  // Checks.

  void checkInvariants() {
    int running = 0;
    int tapped = 0;
    for (const auto& engine : f_.microphones.streams()) {
      running += engine->isRunning() ? 1 : 0;
      tapped += engine->hasTap() ? 1 : 0;
    }
    if (running > 1)
      return fail(std::to_string(running) + " engines run at once");
    if (tapped > 1)
      return fail(std::to_string(tapped) + " engines have a tap installed");
    // A stream the service has started more often than it stopped is one it wants running;
    // one that has refused a stop may run on against the service's will.
    std::string wanted;
    for (const auto& stream : f_.streams.streams()) {
      if (stream->isRunning() && stream->startCount() > stream->stopCount() &&
          !mayRefuseStop_.contains(stream.get())) {
        wanted += " " + streamName(*stream);
      }
    }
    if (std::count(wanted.begin(), wanted.end(), ' ') > 1)
      return fail("system streams" + wanted + " run for the service at once");

    auto& service = *f_.service;
    if (!f_.service->isActive()) {
      if (running > 0 || tapped > 0 || service.hasMicrophoneStream() || service.hasDuplexPlayer() ||
          service.hasSystemStream() || service.observesDeviceChanges() ||
          service.isPickerRegistered() || f_.picker.observerCount() > 0) {
        return fail("an idle service holds or runs something");
      }
    }
    checkNewLines();
  }

  // Every line written since the last look: the schema, frame numbers and the life of captures
  // as a host follows it.
  void checkNewLines() {
    for (const std::string& raw : f_.output.output->linesFrom(linesChecked_)) {
      if (failed_)
        return;
      if (auto problem = OutputSchemaCheck::repositorySchema().problemWithLine(raw))
        return fail("line " + std::to_string(linesChecked_) + ": " + *problem + ": " + raw);
      const json line = json::parse(raw.substr(0, raw.size() - 1));
      recent_.push_back(summary(line));
      if (recent_.size() > kKeptLines)
        recent_.pop_front();
      checkLine(line);
      ++linesChecked_;
    }
  }

  void checkLine(const json& line) {
    const std::string type = line["type"];
    if (type == "audio_frame") {
      ++framesSeen_;
      if (!captureOpen_)
        return fail("an audio frame while no capture is open");
      if (pausedInOutput_)
        return fail("an audio frame after \"paused\" before any other status");
      // Three streams, each numbered for the life of the process: the microphone, the
      // microphone of voice-duplex captures (20 ms frames) and the system audio.
      const std::string stream = line["source"].get<std::string>() + "/" +
                                 std::to_string(line["data"].get_ref<const std::string&>().size());
      const std::int64_t sequence = line["sequence"];
      const auto last = lastSequence_.find(stream);
      if (last != lastSequence_.end() && sequence <= last->second) {
        return fail("frame " + std::to_string(sequence) + " of " + stream + " after frame " +
                    std::to_string(last->second));
      }
      lastSequence_[stream] = sequence;
      return;
    }
    if (type == "duplex") {
      if (!captureOpen_)
        return fail("a duplex message while no capture is open");
      return;
    }
    const std::string state = line["state"];
    const std::string message = line.value("message", "");
    pausedInOutput_ = state == "paused";
    if (opensCapture(line)) {
      if (captureOpen_)
        return fail("a capture opens while the last one has not ended in the output");
      captureOpen_ = true;
      ++capturesOpened_;
    } else if (state == "stopped") {
      if (!captureOpen_)
        return fail("\"stopped\" with no capture open (after its error, or a second time)");
      captureOpen_ = false;
    } else if (state == "error") {
      if (endsCapture(message)) {
        if (!captureOpen_)
          return fail("a failure's error with no capture open");
        captureOpen_ = false;
      }
    } else if (!captureOpen_) {
      return fail("a \"" + state + "\" status while no capture is open");
    }
  }

  // Runs every queue until nothing is left to run now, then writes what is queued.
  void drain() {
    for (int round = 0; round < 100; ++round) {
      int ran = f_.mainQueue.runUntilIdle();
      ran += f_.completions.runAll();
      ran += f_.systemQueue->runAll();
      if (ran == 0)
        break;
    }
    f_.output.queue->runAll();
  }

  // Lets everything due run; the output then agrees with the service. An idle service then
  // stays quiet: no timer, tap or stream makes it write anything, however long it waits.
  void settle(const std::string& why) {
    note(why + ": everything due runs");
    drain();
    checkInvariants();
    if (failed_)
      return;
    if (captureOpen_ != f_.service->isActive())
      return fail(std::string("after settling the output says the capture ") +
                  (captureOpen_ ? "runs" : "ended") + " but the service is " +
                  (f_.service->isActive() ? "active" : "idle"));
    if (f_.service->isActive()) {
      checkHostPause();
      return;
    }
    // A stream that has refused a stop may run on; its buffers are ignored (checked below).
    for (const auto& stream : f_.streams.streams()) {
      if (stream->isRunning() && stream->startCount() > stream->stopCount() &&
          !mayRefuseStop_.contains(stream.get())) {
        return fail("an idle service left system stream " + streamName(*stream) +
                    " running: started " + std::to_string(stream->startCount()) +
                    " times, stopped " + std::to_string(stream->stopCount()));
      }
    }
    const std::size_t written = f_.output.output->lineCount();
    f_.mainQueue.advance(5s);
    for (const auto& engine : f_.microphones.streams()) {
      if (deliverTap(*engine, 1) > 0)
        return fail("a tap took a buffer while the service is idle");
    }
    for (const auto& stream : f_.streams.streams()) {
      stream->deliverInFlight(SimSampleBuffer::sine(kStreamFormat, 9600, 500.0, 0.5));
    }
    drain();
    checkInvariants();
    if (!failed_ && f_.output.output->lineCount() != written)
      fail("an idle service wrote a line");
  }

  // Once everything due has run, a capture whose host last said "pause" is paused, with no
  // engine and no wanted stream running, whatever the pause met on its way.
  void checkHostPause() {
    if (!hostPaused_)
      return;
    if (!f_.service->isPaused())
      return fail("the host's last word was \"pause\" but the capture is not paused");
    for (const auto& engine : f_.microphones.streams()) {
      if (engine->isRunning())
        return fail("an engine runs while the host has paused the capture");
    }
    for (const auto& stream : f_.streams.streams()) {
      if (stream->isRunning() && stream->startCount() > stream->stopCount() &&
          !mayRefuseStop_.contains(stream.get())) {
        return fail("system stream " + streamName(*stream) +
                    " runs while the host has paused the capture");
      }
    }
  }

  // Bookkeeping.

  bool chance(double p) { return uniform() < p; }
  double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
  int below(std::size_t n) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random_));
  }

  void note(std::string action) {
    actions_.push_back("step " + std::to_string(step_) + ": " + std::move(action));
    if (actions_.size() > kKeptActions)
      actions_.pop_front();
  }

  static std::string summary(const json& line) {
    if (line["type"] != "audio_frame")
      return line.dump();
    return "audio_frame " + line["source"].get<std::string>() + " #" +
           std::to_string(line["sequence"].get<std::int64_t>());
  }

  void fail(const std::string& what) {
    failed_ = true;
    std::ostringstream report;
    report << "storm seed " << seed_ << ", step " << step_ << ": " << what << "\nlast actions:\n";
    for (const auto& action : actions_)
      report << "  " << action << "\n";
    report << "last lines written:\n";
    for (const auto& line : recent_)
      report << "  " << line << "\n";
    ADD_FAILURE() << report.str();
  }

  static constexpr std::size_t kKeptActions = 20;
  static constexpr std::size_t kKeptLines = 12;

  const std::uint32_t seed_;
  std::mt19937 random_;
  CaptureFixture f_;
  std::unique_ptr<ControlReader> reader_;

  int step_ = 0;
  bool failed_ = false;
  bool inputEnded_ = false;
  int stepsAfterEnd_ = 0;
  std::deque<std::string> actions_;
  std::deque<std::string> recent_;

  std::int64_t response_ = 1;
  std::int64_t playback_ = 0;
  std::int64_t tapSample_ = 0;
  std::int64_t systemSample_ = 0;
  std::optional<std::string> nextEngineStartError_;
  SimMicrophoneStream::VoiceProcessing nextVoiceProcessing_ =
      SimMicrophoneStream::VoiceProcessing::kWorks;
  std::optional<std::string> nextStreamOutputError_;
  std::optional<std::string> nextStreamStartError_;
  std::optional<std::string> nextStreamStopError_;

  std::size_t linesChecked_ = 0;
  bool captureOpen_ = false;
  bool pausedInOutput_ = false;  // the last status line written says "paused"
  bool hostPaused_ = false;      // the host's last accepted word was "pause"
  int capturesOpened_ = 0;
  int framesSeen_ = 0;
  std::map<std::string, std::int64_t> lastSequence_;
  std::set<const SimCaptureStream*> mayRefuseStop_;
};

class CaptureStormTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(CaptureStormTest, InvariantsHoldThroughRandomCommandsAndPlatformEvents) {
  CaptureStorm storm(GetParam());
  storm.run(3000);
  // A storm that never got a capture going, or never saw a frame, checked little.
  EXPECT_GT(storm.capturesOpened(), 20);
  EXPECT_GT(storm.framesSeen(), 40);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CaptureStormTest,
                         ::testing::Values(1u, 2u, 3u, 42u, 1234u, 20240601u));

// The schema check itself: lines that break the output schema in the ways a fault would.
TEST(CaptureStormSchemaCheck, RejectsLinesThatBreakTheOutputSchema) {
  const auto& schema = OutputSchemaCheck::repositorySchema();
  const std::string frame =
      std::string(R"({"type":"audio_frame","source":"system","sequence":3,)") +
      R"("sampleRate":16000,"channels":1,"encoding":"pcm_s16le","data":")";
  const std::string valid3200 = encodeBase64(ByteBuffer(3200, 7));
  const std::string valid640 = encodeBase64(ByteBuffer(640, 7));
  struct Case {
    std::string line;
    bool valid;
  };
  const std::vector<Case> cases = {
      {R"({"type":"status","state":"paused"})", true},
      {R"({"type":"status","state":"paused","message":"Paused."})", false},
      {R"({"type":"status","state":"stopped","message":"Stopped by the host."})", false},
      {R"({"type":"status","state":"error"})", false},
      {R"({"type":"status","state":"error","message":"Could not start microphone capture: busy"})",
       true},
      {R"({"type":"status","state":"capturing","message":"Microphone is active. Opening the macOS source picker…"})",
       false},
      {R"({"type":"status","state":"awaiting-selection","message":"Microphone is active. Opening the macOS source picker…"})",
       true},
      {R"({"type":"status","state":"sleeping"})", false},
      {R"({"type":"status","state":"paused","extra":1})", false},
      {frame + valid3200 + R"("})", true},
      {frame + valid640 + R"("})", false},  // system frames are always 100 ms
      {frame + valid3200.substr(4) + R"("})", false},
      {frame + "*" + valid3200.substr(1) + R"("})", false},
      {R"({"type":"duplex","state":"playing","responseId":1})", false},
      {R"({"type":"duplex","state":"playing","responseId":1,"playbackId":2})", true},
      {R"({"type":"duplex","state":"stopped","responseId":1,"elapsedMs":-1})", false},
      {R"({"type":"duplex","state":"drained","responseId":1,"elapsedMs":0.5})", false},
      {R"({"type":"duplex","state":"ready","responseId":1})", false},
      {R"({"type":"status", "state":"paused"})", false},  // not compact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!schema.problemWithLine(c.line + "\n").has_value(), c.valid) << c.line;
  }
  EXPECT_TRUE(schema.problemWithLine(R"({"type":"status","state":"paused"})").has_value())
      << "a line without its LF";
}

}  // namespace
}  // namespace nimbel
