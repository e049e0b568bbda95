// Microphone captures of the simulated binary, driven and checked as a host would: scenario in,
// JSON lines out, audio decoded and measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture_process.h"
#include "common/base64.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::checkedSamples;
using testing::frequencyOf;
using testing::isFrame;
using testing::sineLevel_dbfs;
using testing::status;

using testing::kGranted;
using testing::kStartMicOnly;
// Both modes are expected to print this line: expectStartLines checks it for duplex starts too, in
// spite of the words "Microphone-only".
const json kCapturing = status("capturing", "Microphone-only capture is active.");
const json kStopped = status("stopped");
// Lines are compared with this as whole JSON objects, so one extra member in the child's ready
// line makes them unequal.
const json kReady = {{"type", "duplex"}, {"state", "ready"}};

// The command carries its own line feed, because write() sends the bytes as they are and adds
// nothing.
const std::string kStartDuplex = R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex"})"
                                 "\n";
const std::string kStop = "{\"type\":\"stop\"}\n";

class CaptureProcess : public testing::CaptureProcessFixture {
 protected:
  // Takes the three opening lines in this fixed order. Call it right after sending a start and
  // before reading frames, or these lines turn up among what the test reads next.
  void expectStartLines() {
    EXPECT_EQ(next(), testing::kRequestingMicrophone);
    EXPECT_EQ(next(), kGranted);
    EXPECT_EQ(next(), kCapturing);
  }
};

// One input format with the tone fed into it, and what must be measured after conversion to 16
// kHz. The frequency and level are given twice in a case, in the scenario and as the expected
// values, and have to agree.
struct ToneCase {
  const char* name;
  json microphone;
  double frequency_hz;
  double level_dbfs;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ToneCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const ToneCase& tone, std::ostream* out) {
  *out << tone.name;
}

class MicrophoneTone : public CaptureProcess, public ::testing::WithParamInterface<ToneCase> {};

// Twelve frames of 100 ms are read. The first must be number 0, and after the resampler's start is
// cut off one second of tone is left to measure.
TEST_P(MicrophoneTone, ArrivesAsGaplessFramesOfTheToneAt16kHz) {
  launch({{"microphone", GetParam().microphone}});
  child().write(kStartMicOnly);
  expectStartLines();

  const auto frames = readFrames(12);
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames.front().value("sequence", -1), 0);
  // The 3200 is bytes per frame: 100 ms at 16 kHz is 1600 samples of two bytes each. The 3200
  // erased below is samples, which is 200 ms or two frames.
  auto samples = checkedSamples(frames, 3200);
  // The first 200 ms hold the resampler's start.
  samples.erase(samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), 3200));
  // 12 frames x 1600 samples = 19200, less the 3200 erased, leaves exactly 16000. The std::min
  // above keeps the erase within range when fewer arrived, so that a shortage is reported here.
  ASSERT_GE(samples.size(), 16000u);
  // The tolerance is 0.2 percent: 0.88 Hz at 440 Hz and 2 Hz at 1000 Hz. Samples labelled with the
  // wrong rate would miss by far more.
  EXPECT_NEAR(frequencyOf(samples, 16000), GetParam().frequency_hz,
              GetParam().frequency_hz * 0.002);
  // An amplitude wrong by a factor of two would be about 6 dB off, thirty times this tolerance.
  EXPECT_NEAR(sineLevel_dbfs(samples), GetParam().level_dbfs, 0.2);
}

// The two cases differ in sample type, channel layout and rate. 48000 to 16000 is a whole 3:1,
// while 44100 to 16000 is 441:160. The lambda's names may hold only letters, digits and
// underscores, hence "44k1".
INSTANTIATE_TEST_SUITE_P(
    Formats, MicrophoneTone,
    ::testing::Values(
        ToneCase{"Float32Stereo48kHz",
                 {{"format",
                   {{"sampleFormat", "float32"},
                    {"sampleRateHz", 48000},
                    {"channels", 2},
                    {"interleaved", false}}},
                  {"signal", {{"kind", "tone"}, {"frequencyHz", 440}, {"levelDbfs", -12}}}},
                 440,
                 -12},
        ToneCase{"Int16InterleavedStereo44k1Hz",
                 {{"format",
                   {{"sampleFormat", "int16"},
                    {"sampleRateHz", 44100},
                    {"channels", 2},
                    {"interleaved", true}}},
                  {"signal", {{"kind", "tone"}, {"frequencyHz", 1000}, {"levelDbfs", -6}}}},
                 1000,
                 -6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureProcess, DuplexSends20msFramesOneReadyTimingsAndPlaysHostSpeech) {
  launch({}, {"TESSARO_VOICE_LATENCY_LOG=true"});
  child().write(kStartDuplex);
  expectStartLines();

  // Thirty frames of 20 ms are 600 ms of audio, which is three rounds of ten buffers. Only two
  // timings are asked for below, since the third may still be on its way when the last frame is
  // read.
  const auto lines = readThroughFrames(30);
  std::vector<json> frames, timings;
  // The size of the list stands for "no ready seen yet", as no index can equal it. The checks for
  // a second ready and for a missing one both rest on this.
  std::size_t ready_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isFrame(lines[i])) {
      frames.push_back(lines[i]);
    } else if (lines[i].value("state", "") == "capture-timing") {
      timings.push_back(lines[i]);
    } else {
      // Whatever is neither a frame nor a timing has to be the ready line, so an unexpected status
      // or error fails here as well.
      EXPECT_EQ(lines[i], kReady);
      EXPECT_EQ(ready_at, lines.size()) << "a second ready";
      EXPECT_FALSE(frames.empty()) << "ready before the first frame";
      ready_at = i;
    }
  }
  EXPECT_LT(ready_at, lines.size()) << "no ready";
  checkedSamples(frames, 640);
  // One timing per ten 20 ms buffers; a buffer is as old as its own length when it arrives.
  EXPECT_GE(timings.size(), 2u);
  // The defaults of -1.0 make a missing member fail the lower bounds. The age bound is 19 and not
  // 20 to leave a little room for clock rounding.
  for (const auto& timing : timings) {
    EXPECT_EQ(timing.value("type", ""), "duplex");
    EXPECT_GE(timing.value("tapAgeMs", -1.0), 19.0);
    EXPECT_LT(timing.value("tapAgeMs", -1.0), 1000.0);
    EXPECT_GE(timing.value("normalizationMs", -1.0), 0.0);
  }

  // 20 ms of speech at 24 kHz is played and heard to the end.
  const std::vector<std::uint8_t> speech(960, 0);
  // 960 bytes are 480 samples of two bytes, and 480 / 24000 is 20 ms. The zeros are silence, which
  // is enough because only the playback lines are checked.
  child().write(json{{"type", "voice-play"},
                     {"responseId", 1},
                     {"playbackId", 1},
                     {"sampleRate", 24000},
                     {"data", encodeBase64(speech.data(), speech.size())}}
                    .dump() +
                "\n");
  const auto isDrained = [](const json& line) { return line.value("state", "") == "drained"; };
  auto played = readThrough(isDrained);
  // The microphone goes on sending while speech plays, so its frames and timings are mixed in.
  // With them removed, just "playing" and "drained" may remain, in that order.
  std::erase_if(played, [](const json& line) {
    return isFrame(line) || line.value("state", "") == "capture-timing";
  });
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0],
            (json{{"type", "duplex"}, {"state", "playing"}, {"responseId", 1}, {"playbackId", 1}}));
  EXPECT_EQ(played[1].value("responseId", 0), 1);
}

// The simulated microphone's tone is a user talking throughout; silence is nobody. A response of
// ten 40 ms packets plays; the lines up to its "drained" are checked.
TEST_F(CaptureProcess, BargeInIsReportedOncePerResponseOnlyWhenAskedForAndSomeoneSpeaks) {
  // A case is a start command without its line feed, the scenario to launch with, and whether a
  // barge-in line is expected for each response.
  struct Case {
    const char* name;
    std::string start;
    json scenario;
    bool bargeIn;
  };
  // The closing brace is left off on purpose: each case below adds its own ending, with or without
  // a bargeIn member.
  const std::string startDuplex =
      R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex")";
  const json silence = {{"microphone", {{"signal", {{"kind", "silence"}}}}}};
  // The third case pins down that the string "true" does not count as asking; the first and last
  // use the JSON boolean.
  const Case cases[] = {
      {"asked for, user talking", startDuplex + R"(,"bargeIn":true})", json::object(), true},
      {"not asked for", startDuplex + "}", json::object(), false},
      {"asked for with a string", startDuplex + R"(,"bargeIn":"true"})", json::object(), false},
      {"asked for, nobody talking", startDuplex + R"(,"bargeIn":true})", silence, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch(c.scenario);
    child().write(c.start + "\n");
    expectStartLines();
    // Playback is sent only once the capture has reported ready, so what follows concerns the
    // responses and not the start.
    readThrough([](const json& line) { return line == kReady; });
    // Two responses in one capture tell "once per response" from "once per capture": the latter
    // would leave the second round without a line.
    for (int response = 1; response <= 2; ++response) {
      // 1920 bytes are 960 samples, or 40 ms at 24 kHz. Ten packets make the 400 ms that bounds
      // elapsedMs below.
      const std::vector<std::uint8_t> speech(1920, 0);
      for (int packet = 1; packet <= 10; ++packet) {
        child().write(json{{"type", "voice-play"},
                           {"responseId", response},
                           {"playbackId", packet},
                           {"sampleRate", 24000},
                           {"data", encodeBase64(speech.data(), speech.size())}}
                          .dump() +
                      "\n");
      }
      auto lines =
          readThrough([](const json& line) { return line.value("state", "") == "drained"; });
      std::erase_if(lines, [](const json& line) { return line.value("state", "") != "barge-in"; });
      // The streamed lines.front() is evaluated only when the expectation fails, and then the list
      // is not empty.
      if (!c.bargeIn) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        continue;
      }
      ASSERT_EQ(lines.size(), 1u) << "response " << response;
      // The four members are type, state, responseId and elapsedMs. State was already checked by
      // the filter above, so with the checks below an added member shows up here.
      EXPECT_EQ(lines[0].size(), 4u) << lines[0];
      EXPECT_EQ(lines[0].value("type", ""), "duplex");
      EXPECT_EQ(lines[0].value("responseId", 0), response);
      // On a non-const object operator[] adds a null for a missing key, so a line without
      // elapsedMs fails here before get() could throw. It also has to come after the size check,
      // which such an insertion would upset.
      ASSERT_TRUE(lines[0]["elapsedMs"].is_number_integer()) << lines[0];
      EXPECT_GE(lines[0]["elapsedMs"].get<std::int64_t>(), 0);
      EXPECT_LE(lines[0]["elapsedMs"].get<std::int64_t>(), 400) << "within the response";
    }
    // The capture is stopped and its "stopped" line awaited before the next case launches.
    child().write(kStop);
    readThrough([](const json& line) { return line == kStopped; });
  }
}

TEST_F(CaptureProcess, FrameNumbersGoOnAcrossStopAndStart) {
  launch();
  child().write(kStartMicOnly);
  expectStartLines();
  readFrames(3);

  // Frames may still arrive between the stop command and "stopped", so everything up to that line
  // is collected and checked to be frames.
  child().write(kStop);
  auto lines = readThrough([](const json& line) { return line == kStopped; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopped);
  lines.pop_back();
  // The three frames read above are numbers 0, 1 and 2. If none follows the stop, 2 stays the last
  // number seen.
  std::int64_t last = 2;
  for (const auto& line : lines) {
    ASSERT_TRUE(isFrame(line)) << line.dump();
    last = line.value("sequence", -1);
  }

  child().write(kStartMicOnly);
  expectStartLines();
  const auto frames = readFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  // Greater and not exactly one more: the numbers may skip across the pause but must not start
  // again at 0.
  EXPECT_GT(frames.front().value("sequence", -1), last);
  checkedSamples(frames, 3200);
}

// The error line takes the place of the granted line, and the silence after it shows that no
// "stopped" follows a capture that never began.
TEST_F(CaptureProcess, RefusedPermissionIsOneErrorAndNoStopped) {
  launch({{"permission", {{"granted", false}, {"delayMs", 50}}}});
  child().write(kStartMicOnly);
  EXPECT_EQ(next(), testing::kRequestingMicrophone);
  EXPECT_EQ(next(), status("error", "Microphone permission was not granted."));
  expectNothingMore();
}

// Twenty times faster than real time, so that 200 frames a second would show any that follow.
// Paused before the permission answer: the answer starts nothing, and "resume" starts the
// microphone then.
TEST_F(CaptureProcess, PausedBeforeThePermissionAnswerStaysPausedUntilResume) {
  // The answer is delayed by a second so that the pause reaches the child first. Reading the
  // request line before writing "pause" makes sure that the start has been taken.
  launch({{"permission", {{"delayMs", 1000}}}});
  child().write(kStartMicOnly);
  EXPECT_EQ(next(), testing::kRequestingMicrophone);
  child().write("{\"type\":\"pause\"}\n");
  EXPECT_EQ(next(), status("paused"));
  expectNothingMore(1600ms);  // the answer comes meanwhile

  child().write("{\"type\":\"resume\"}\n");
  // The granted line is held back as well: it was not printed during the 1600 ms above, although
  // the answer was due after 1000.
  EXPECT_EQ(next(), kGranted);
  EXPECT_EQ(next(), kCapturing);
  readFrames(2);
}

TEST_F(CaptureProcess, EndOfInputDuringACaptureStopsItOnceThenIdlesWithoutSpinning) {
  launch({{"timeScale", 20}});
  child().write(kStartMicOnly);
  expectStartLines();
  // The health check's line may come at any point among frames and before the stop: its 4 s
  // are 0.2 s here, and a sanitized process on a busy machine is slower than that to start.
  const auto isFrameOrHealth = [](const json& line) {
    return isFrame(line) || line.value("state", "") == "capturing";
  };
  // At twenty times real time, twenty frames of 100 ms take about 0.1 s.
  for (const auto& line : readThroughFrames(20))
    EXPECT_TRUE(isFrameOrHealth(line)) << line.dump();
  // The end of input has to act like a stop command: what is left of the capture comes out, then a
  // single "stopped".
  child().closeStdin();
  auto lines = readThrough([](const json& line) { return line == kStopped; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kStopped);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(isFrameOrHealth(lines[i])) << lines[i].dump();
  expectNothingMore();
  // The tick count starts after the first quiet wait, so that the work of stopping is not charged
  // to the idle time.
  const long ticks_before = child().cpuTicks();
  expectNothingMore(1500ms);
  // The end of input stops the capture but not the process, which has to be still alive and
  // waiting.
  EXPECT_TRUE(child().isRunning());
  // Reading a closed input again and again would cost a whole core: 150 ticks in 1.5 s.
  EXPECT_LE(child().cpuTicks() - ticks_before, 15);
}

// The start command is held by address and read only when the test runs, so it need not be
// initialized before the cases are built.
struct MicrophoneFailureCase {
  const char* name;
  json scenario;
  const std::string* start;
  const char* error;
};

void PrintTo(const MicrophoneFailureCase& failure, std::ostream* out) {
  *out << failure.name;
}

class MicrophoneStartFailure : public CaptureProcess,
                               public ::testing::WithParamInterface<MicrophoneFailureCase> {};

// Permission is granted first and the failure comes after it, so the error stands where the
// "capturing" line would be.
TEST_P(MicrophoneStartFailure, IsOneErrorLineAndTheCaptureEnds) {
  launch(GetParam().scenario);
  child().write(*GetParam().start);
  EXPECT_EQ(next(), testing::kRequestingMicrophone);
  EXPECT_EQ(next(), kGranted);
  EXPECT_EQ(next(), status("error", GetParam().error));
  expectNothingMore();
  // Idle again: a new start is taken, and fails the same way.
  child().write(*GetParam().start);
  EXPECT_EQ(next(), testing::kRequestingMicrophone);
}

// Messages given in the scenario must come through unchanged after the common prefix. The zero
// sample rate and the voice processing that reports itself off carry no message, so there the
// program's own wording is expected. Both voice processing cases start in duplex mode.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, MicrophoneStartFailure,
    ::testing::Values(
        MicrophoneFailureCase{"EngineStart",
                              {{"engineStartError", "The device is busy."}},
                              &kStartMicOnly,
                              "Could not start microphone capture: The device is busy."},
        MicrophoneFailureCase{
            "NoInputFormat",
            {{"microphone", {{"format", {{"sampleRateHz", 0}}}}}},
            &kStartMicOnly,
            "Could not start microphone capture: The selected microphone format is "
            "unavailable."},
        MicrophoneFailureCase{
            "VoiceProcessingFails",
            {{"voiceProcessing", "fails"}, {"voiceProcessingError", "No echo canceller."}},
            &kStartDuplex,
            "Could not start microphone capture: No echo canceller."},
        MicrophoneFailureCase{
            "VoiceProcessingReportsOff",
            {{"voiceProcessing", "reportsOff"}},
            &kStartDuplex,
            "Could not start microphone capture: macOS voice processing is unavailable. "
            "Select another input or output device."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureProcess, DeviceChangeRestartsTheMicrophoneAndFramesGoOn) {
  // The list of engines describes them in the order they are made. Here only the first has an
  // entry, with a device change 1.5 s in, after roughly fifteen frames.
  launch({{"engines", json::array({{{"configurationChangesAtMs", {1500}}}})}});
  child().write(kStartMicOnly);
  expectStartLines();
  const auto restarted =
      status("capturing", "Microphone input changed; capture has been restarted.");
  auto lines = readThrough([&](const json& line) { return line == restarted; });
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), restarted);
  // With the restart line taken off, the last entry is the frame just before it, whose number the
  // frames of the new engine have to exceed.
  lines.pop_back();
  ASSERT_FALSE(lines.empty());
  const std::int64_t before = lines.back().value("sequence", -1);

  // The second engine follows the top level: no further change.
  const auto frames = readFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_GT(frames.front().value("sequence", -1), before);
  checkedSamples(frames, 3200);
}

TEST_F(CaptureProcess, DeviceChangeWhoseRestartFailsEndsTheCaptureWithOneError) {
  // The first engine starts normally and changes after 1.5 s; the second, made for the restart,
  // refuses to start.
  launch({{"engines", json::array({{{"configurationChangesAtMs", {1500}}},
                                   {{"engineStartError", "The device was removed."}}})}});
  child().write(kStartMicOnly);
  expectStartLines();
  // Reading stops at the first line that is not a frame, so any status printed before the error
  // would be caught by the comparison below.
  const auto lines = readThrough([](const json& line) { return !isFrame(line); });
  ASSERT_GE(lines.size(), 2u) << "frames come before the change";
  EXPECT_EQ(lines.back(), status("error",
                                 "Microphone input changed and could not restart: The device was "
                                 "removed."));
  expectNothingMore();
}

// The verdict is the complete line expected from the check. endsCapture says whether the child
// must then fall silent.
struct HealthCase {
  const char* name;
  bool deliversBuffers;
  const std::string* start;
  json verdict;
  bool endsCapture;
};

void PrintTo(const HealthCase& health, std::ostream* out) {
  *out << health.name;
}

class MicrophoneHealth : public CaptureProcess, public ::testing::WithParamInterface<HealthCase> {};

// Ten times faster than real time, the check four seconds in comes after 0.4 s.
TEST_P(MicrophoneHealth, CheckAfterFourSecondsSaysWhetherAudioArrives) {
  launch({{"timeScale", 10}, {"microphone", {{"deliversBuffers", GetParam().deliversBuffers}}}});
  child().write(*GetParam().start);
  expectStartLines();
  // The ready line is passed over along with the frames, so that the line found is the verdict in
  // either mode.
  auto lines = readThrough([](const json& line) { return !isFrame(line) && line != kReady; });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), GetParam().verdict);
  // Silence is asked for only where the capture ends; in a capture that goes on, frames may
  // rightly follow.
  if (GetParam().endsCapture) {
    expectNothingMore();
  }
}

// The state is still "capturing": without buffers a microphone-only capture gives advice and
// carries on.
const json kNoBuffers = status(
    "capturing",
    "Microphone capture started, but macOS is not delivering audio buffers. Check Tessaro Capture "
    "under System Settings > Privacy & Security > Microphone, then stop and start capture.");

// Missing buffers are judged by mode: microphone-only continues with a hint, while duplex ends
// with an error.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, MicrophoneHealth,
    ::testing::Values(
        HealthCase{"AudioArrives", true, &kStartMicOnly,
                   status("capturing",
                          "Microphone audio is reaching the app. If the level stays flat, check "
                          "the selected input and Input volume in Sound settings. Use headphones "
                          "to prevent call audio entering the mic acoustically."),
                   false},
        HealthCase{"NoBuffers", false, &kStartMicOnly, kNoBuffers, false},
        HealthCase{"DuplexWithoutBuffers", false, &kStartDuplex,
                   status("error",
                          "macOS voice processing is not receiving microphone audio. Check "
                          "microphone permission or select another audio device and restart "
                          "Quillora."),
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbel
