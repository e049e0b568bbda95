// Full captures of the simulated binary: microphone and the system audio of a picked source,
// with the picker's answers and the stream's failures the scenario scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "capture_process.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::checkedSamples;
using testing::frequencyOf;
using testing::isFrame;
using testing::sineLevel_dbfs;
using testing::status;

using testing::kBothActive;
using testing::kFlowing;
using testing::kGranted;
using testing::kOpening;
using testing::kSelected;
using testing::kStartFull;

// What a run of lines holds: the status lines and the frames of each source, in order.
struct Lines {
  // Order is kept within each list, but not between a status and a frame or between the two
  // sources.
  std::vector<json> statuses, microphone, system;

  // Only the exact source "system" counts as system audio; a frame with another source, or with
  // none, lands among the microphone's frames.
  void add(const json& line) {
    if (!isFrame(line)) {
      statuses.push_back(line);
    } else {
      (line.value("source", "") == "system" ? system : microphone).push_back(line);
    }
  }
};

// A frame without a number gives -1, which can't pass for the 0 that a first frame must carry.
std::int64_t sequenceOf(const json& frame) {
  return frame.value("sequence", -1);
}

// Samples of a tone's frames without the first 200 ms, which hold the resampler's start.
std::vector<std::int16_t> settled(std::vector<std::int16_t> samples) {
  // At 16 kHz, 3200 samples are 200 ms. The minimum keeps the erase inside a shorter run, which
  // then comes back empty.
  samples.erase(samples.begin(), samples.begin() + std::min<std::size_t>(samples.size(), 3200));
  return samples;
}

// Every read here takes lines off the child's output for good, so each call goes on where the last
// one stopped, and a test has to read in the order the process writes.
class SystemAudioProcess : public testing::CaptureProcessFixture {
 protected:
  // Reads and sorts lines until `done` holds for what was read, or `timeout` passes.
  Lines readUntil(const std::function<bool(const Lines&)>& done,
                  std::chrono::milliseconds timeout = 10000ms) {
    // Each call starts with empty lists, so `done` judges only what this call has read, not what
    // earlier calls returned.
    Lines lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(lines)) {
      // The deadline covers the whole wait: each read gets only the time left, so a steady flow of
      // frames can't keep a missing status from timing out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        break;
      const json line = next(left);
      if (line.is_null())
        break;
      lines.add(line);
    }
    // A fatal assertion can't be used in a function that returns a value. The failure is recorded
    // and the lines read so far still go back, so the caller's own comparisons show what did
    // arrive.
    EXPECT_TRUE(done(lines)) << "ran out of time";
    return lines;
  }

  // Reads through `status`; what came before it, the status included.
  Lines readThroughStatus(const json& wanted) {
    // The check runs after each line, so reading ends right at the wanted status and later frames
    // stay for the next call. The whole object is compared: a "paused" with a message doesn't
    // match one without. Other statuses met on the way stay in the list, which is why callers
    // compare the full list.
    return readUntil([&](const Lines& lines) {
      return !lines.statuses.empty() && lines.statuses.back() == wanted;
    });
  }

  // Starts a full capture and reads until system frames flow.
  Lines startAndReadThroughFlowing() {
    child().write(kStartFull);
    Lines lines = readThroughStatus(kFlowing);
    // The exact list also catches a status that is extra, repeated or out of order, which waiting
    // for the last one alone would let through.
    EXPECT_EQ(lines.statuses, (std::vector<json>{testing::kRequestingMicrophoneAndContent, kGranted,
                                                 kOpening, kSelected, kBothActive, kFlowing}));
    return lines;
  }
};

// The two tones differ, so swapped or mixed sources would show up as a wrong frequency.
TEST_F(SystemAudioProcess, FullCaptureSendsEachSourceAsItsOwnGaplessFramesOfItsOwnTone) {
  launch({{"microphone", {{"signal", {{"kind", "tone"}, {"frequencyHz", 440}}}}},
          {"systemStream", {{"signal", {{"kind", "tone"}, {"frequencyHz", 1000}}}}}});
  child().write(kStartFull);
  // Twelve frames of 100 ms at 16 kHz are 19200 samples; less the 3200 that settled() drops, that
  // leaves the 16000 asked for below, one second of tone.
  const Lines lines = readUntil([](const Lines& read) { return read.system.size() >= 12; });

  EXPECT_EQ(lines.statuses, (std::vector<json>{testing::kRequestingMicrophoneAndContent, kGranted,
                                               kOpening, kSelected, kBothActive, kFlowing}));
  // The wait above counts system frames only, so the microphone's number is checked here, before
  // front() is called on either list.
  ASSERT_GE(lines.microphone.size(), 12u);
  ASSERT_GE(lines.system.size(), 12u);
  // Each source is numbered on its own, so both begin at 0 although the microphone starts first.
  EXPECT_EQ(sequenceOf(lines.microphone.front()), 0);
  EXPECT_EQ(sequenceOf(lines.system.front()), 0);
  const auto microphone = settled(checkedSamples(lines.microphone, 3200, "microphone"));
  const auto system = settled(checkedSamples(lines.system, 3200, "system"));
  ASSERT_GE(system.size(), 16000u);
  // The tolerance of 0.2 % is 0.88 Hz at 440 Hz and 2 Hz at 1000 Hz.
  EXPECT_NEAR(frequencyOf(microphone, 16000), 440, 440 * 0.002);
  EXPECT_NEAR(frequencyOf(system, 16000), 1000, 1000 * 0.002);
  EXPECT_NEAR(sineLevel_dbfs(system), -12, 0.2);
}

// Unlike a picker that fails, one the user cancels ends the whole capture, the microphone
// included.
TEST_F(SystemAudioProcess, CancelledPickerStopsTheCaptureWithItsMessage) {
  launch({{"picker", {{"answer", "cancel"}, {"delayMs", 50}}}});
  child().write(kStartFull);
  const json cancelled = status("stopped", "Content selection was cancelled in the macOS picker.");
  const Lines lines = readThroughStatus(cancelled);
  EXPECT_EQ(lines.statuses, (std::vector<json>{testing::kRequestingMicrophoneAndContent, kGranted,
                                               kOpening, cancelled}));
  // Microphone frames may have come before the cancel, so only the system list has to be empty.
  EXPECT_TRUE(lines.system.empty());
  expectNothingMore();
}

// `after` must hold at least one status, since the test reads up to its last entry.
struct SystemAudioFailureCase {
  const char* name;
  json scenario;
  std::vector<json> after;  // the status lines after kOpening
};

// GoogleTest finds this function by argument type when it prints a parameter; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const SystemAudioFailureCase& failure, std::ostream* out) {
  *out << failure.name;
}

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second test base.
class SystemAudioFailure : public SystemAudioProcess,
                           public ::testing::WithParamInterface<SystemAudioFailureCase> {};

TEST_P(SystemAudioFailure, IsReportedAndTheMicrophoneGoesOn) {
  launch(GetParam().scenario);
  child().write(kStartFull);
  const Lines lines = readThroughStatus(GetParam().after.back());
  // All cases share the statuses up to the opened picker; what follows depends on the step that
  // fails.
  std::vector<json> expected{testing::kRequestingMicrophoneAndContent, kGranted, kOpening};
  expected.insert(expected.end(), GetParam().after.begin(), GetParam().after.end());
  EXPECT_EQ(lines.statuses, expected);

  // The capture goes on with the microphone alone.
  const Lines later = readUntil([](const Lines& read) { return read.microphone.size() >= 3; });
  // While three more microphone frames arrive, neither another status nor a system frame may
  // appear.
  EXPECT_EQ(later.statuses, std::vector<json>{});
  EXPECT_EQ(later.system, std::vector<json>{});
  // The frames from both reads are joined in order, so the check also covers the stretch where the
  // system audio failed.
  std::vector<json> microphone = lines.microphone;
  microphone.insert(microphone.end(), later.microphone.begin(), later.microphone.end());
  checkedSamples(microphone, 3200, "microphone");
}

// The first two cases fail after a source was picked, so they pass through kSelected; a failing
// picker never gets there. A refused output and a failed picker have their error text quoted in
// the message, while a declined permission is answered with instructions instead. The case names
// become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SystemAudioFailure,
    ::testing::Values(
        SystemAudioFailureCase{
            "StartDeclinedByTheUser",
            {{"systemStream", {{"startError", "The User Declined TCCs for capture"}}}},
            {kSelected, status("capturing",
                               "Microphone is active. macOS denied system audio capture. Allow "
                               "Tessaro Capture in System Settings > Privacy & Security > Screen & "
                               "System Audio Recording, then stop and start capture again.")}},
        SystemAudioFailureCase{
            "OutputRefused",
            {{"systemStream", {{"addOutputError", "No audio output for this display"}}}},
            {kSelected, status("capturing",
                               "Microphone is active, but system audio could not start: No audio "
                               "output for this display. You can stop and retry system audio "
                               "capture.")}},
        SystemAudioFailureCase{
            "PickerFails",
            {{"picker", {{"answer", "fail"}, {"error", "The picker is unavailable"}}}},
            {status("capturing",
                    "Microphone is active, but the macOS audio source picker could not "
                    "start: The picker is unavailable. Stop and start capture to try "
                    "again.")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemAudioProcess, PauseAndResumeStopAndRestartTheStreamAndNumbersGoOn) {
  launch({{"picker", {{"delayMs", 50}}}});
  Lines before = startAndReadThroughFlowing();

  child().write("{\"type\":\"pause\"}\n");
  const Lines pausing = readThroughStatus(status("paused"));
  EXPECT_EQ(pausing.statuses, std::vector<json>{status("paused")});
  // Frames can still arrive between the command and the "paused" answer. They belong to the time
  // before the pause, and without them before.back() would not be the last frame sent.
  before.microphone.insert(before.microphone.end(), pausing.microphone.begin(),
                           pausing.microphone.end());
  before.system.insert(before.system.end(), pausing.system.begin(), pausing.system.end());
  // At 100 ms a frame, 400 ms of silence is long enough for several frames to show up if a source
  // were still running.
  expectNothingMore(400ms);

  child().write("{\"type\":\"resume\"}\n");
  const Lines resuming = readThroughStatus(status("capturing"));
  EXPECT_EQ(resuming.statuses, std::vector<json>{status("capturing")});
  const Lines after = readUntil([](const Lines& read) { return read.system.size() >= 4; });
  EXPECT_EQ(after.statuses, std::vector<json>{});
  // These checks guard the front() and back() calls below, which are undefined on an empty list.
  ASSERT_FALSE(before.system.empty());
  ASSERT_FALSE(before.microphone.empty());
  ASSERT_GE(after.system.size(), 4u);
  ASSERT_FALSE(after.microphone.empty());
  // Numbers only have to grow across the pause, not follow on directly; the checks of the frames
  // after it stand apart from those before.
  EXPECT_GT(sequenceOf(after.system.front()), sequenceOf(before.system.back()));
  EXPECT_GT(sequenceOf(after.microphone.front()), sequenceOf(before.microphone.back()));
  checkedSamples(after.system, 3200, "system");
  checkedSamples(after.microphone, 3200, "microphone");
}

// The user chooses a source while the host has paused: nothing records until "resume", which
// starts the chosen source.
TEST_F(SystemAudioProcess, ASourceChosenWhilePausedWaitsForResume) {
  // The long picker delay leaves time for the pause to be sent and answered before the source is
  // chosen.
  launch({{"picker", {{"delayMs", 1500}}}});
  child().write(kStartFull);
  readThroughStatus(kOpening);
  child().write("{\"type\":\"pause\"}\n");
  readThroughStatus(status("paused"));
  const Lines chosen = readThroughStatus(kSelected);
  EXPECT_EQ(chosen.statuses, std::vector<json>{kSelected});
  EXPECT_TRUE(chosen.microphone.empty() && chosen.system.empty());
  // The choice changes the status to "awaiting-selection", so the process has to state "paused" a
  // second time. The read above stopped at kSelected, so this one can't be satisfied by the first
  // "paused".
  const Lines restated = readThroughStatus(status("paused"));
  EXPECT_EQ(restated.statuses, std::vector<json>{status("paused")});
  EXPECT_TRUE(restated.microphone.empty() && restated.system.empty());
  expectNothingMore(500ms);

  child().write("{\"type\":\"resume\"}\n");
  const Lines resumed = readUntil(
      [](const Lines& read) { return read.system.size() >= 2 && read.microphone.size() >= 2; });
  // The system stream starts here for the first time, so resuming brings the two start-up statuses
  // and not the bare "capturing" of an ordinary resume.
  EXPECT_EQ(resumed.statuses, (std::vector<json>{kBothActive, kFlowing}));
}

// A null `afterResume` means that the pause itself fails, so the test sends no resume.
struct StreamLifecycleCase {
  const char* name;
  json systemStream;
  json afterPause;   // the status line the pause ends with
  json afterResume;  // the one the resume then ends with, if a resume is sent
};

void PrintTo(const StreamLifecycleCase& failure, std::ostream* out) {
  *out << failure.name;
}

class StreamLifecycleFailure : public SystemAudioProcess,
                               public ::testing::WithParamInterface<StreamLifecycleCase> {};

// The start-up must succeed first, which shows that the scripted error strikes only at the later
// stop or restart.
TEST_P(StreamLifecycleFailure, EndsTheCaptureWithOneError) {
  launch({{"picker", {{"delayMs", 50}}}, {"systemStream", GetParam().systemStream}});
  startAndReadThroughFlowing();
  child().write("{\"type\":\"pause\"}\n");
  // Comparing with a list of one shows that no other status came before the expected line.
  EXPECT_EQ(readThroughStatus(GetParam().afterPause).statuses,
            std::vector<json>{GetParam().afterPause});
  if (!GetParam().afterResume.is_null()) {
    child().write("{\"type\":\"resume\"}\n");
    EXPECT_EQ(readThroughStatus(GetParam().afterResume).statuses,
              std::vector<json>{GetParam().afterResume});
  }
  expectNothingMore();
}

// In the first case the error takes the place of "paused"; in the second the pause succeeds and
// the error takes the place of "capturing". The scripted text isn't repeated in either message,
// unlike that of a stream which stops by itself.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, StreamLifecycleFailure,
    ::testing::Values(StreamLifecycleCase{"StopForPause",
                                          {{"stopError", "Stream busy"}},
                                          status("error", "Could not pause system audio capture."),
                                          nullptr},
                      StreamLifecycleCase{
                          "StartForResume",
                          {{"resumeError", "Stream gone"}},
                          status("paused"),
                          status("error", "Could not resume system audio capture.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemAudioProcess, AStreamThatStopsWithAnErrorLeavesTheMicrophoneRunning) {
  // The stop is set late enough for the start-up statuses, with a picker delay of only 50 ms, to
  // be read first.
  launch({{"picker", {{"delayMs", 50}}},
          {"systemStream",
           {{"stopWithErrorAtMs", 1500}, {"stopWithError", "The display was disconnected"}}}});
  startAndReadThroughFlowing();
  // The state stays "capturing" because the microphone goes on; the scripted error is quoted
  // inside the message.
  const json stopped = status("capturing",
                              "Microphone is still active, but system audio stopped: The display "
                              "was disconnected. Stop and start capture to retry.");
  EXPECT_EQ(readThroughStatus(stopped).statuses, std::vector<json>{stopped});

  // Six microphone frames are about 600 ms, time enough for system frames to show if the stream
  // were still delivering.
  const Lines later = readUntil([](const Lines& read) { return read.microphone.size() >= 6; });
  EXPECT_EQ(later.statuses, std::vector<json>{});
  // At most the frame of a buffer already in flight at the stop.
  EXPECT_LE(later.system.size(), 1u);
  checkedSamples(later.microphone, 3200, "microphone");
}

}  // namespace
}  // namespace nimbel
