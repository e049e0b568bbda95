/*
 * Runs simulated captures with a marked wording and looks for the marked texts in the status lines
 * they write. Each table case gets a fresh fixture, drives it to one situation and searches its
 * output for the expected state and text together. A separate test covers a picker that chooses
 * without showing anything. Time and queued work move only when a test runs or advances the main
 * queue, so the steps of each case must keep their order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "capture_fixture.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CaptureFixture;
using testing::status;

// Every text in its own words, so that a text taken from anywhere else shows.
const PlatformWording kMarked{
    .requestingMicrophone = "<requesting>",
    .requestingMicrophoneAndContent = "<requesting with picker>",
    .microphoneAccessGranted = "<starting>",
    .selectingWithoutPicker = "<selecting without picker>",
    .selectedWithoutPicker = "<selected without picker>",
    .openingPicker = "<opening>",
    .pickerCancelled = "<cancelled>",
    .pickerCouldNotStartPrefix = "<picker failed: >",
    .systemAudioDenied = "<denied>",
    .noSystemSamples = "<no samples>",
    .microphoneAudioReaching = "<reaching>",
    .microphoneNoBuffers = "<no buffers>",
    .voiceProcessingNoAudio = "<voice processing hears nothing>",
    .voiceProcessingUnavailable = "<no voice processing>",
    .outputFormatUnavailable = "<no output format>",
};

TEST(PlatformWording, TextsNamingThePlatformsPlacesComeFromThePlatform) {
  struct Case {
    const char* name;
    std::function<void(CaptureFixture&)> drive;
    json expected;
  };
  // Several cases share the full start because one run writes several of the expected lines, and
  // each case looks for a different one. A pointer to a member function fits drive, as
  // std::function calls it on the fixture it is passed.
  const std::vector<Case> cases = {
      {"full start", &CaptureFixture::startFullCapture,
       status("awaiting-selection", "<requesting with picker>")},
      {"microphone-only start", [](CaptureFixture& f) { f.startCapture("mic-only"); },
       status("awaiting-selection", "<requesting>")},
      {"microphone starts", &CaptureFixture::startFullCapture,
       status("awaiting-selection", "<starting>")},
      {"picker opens", &CaptureFixture::startFullCapture,
       status("awaiting-selection", "<opening>")},
      {"picker cancelled",
       [](CaptureFixture& f) {
         f.startFullCapture();
         f.picker.cancel();
         // Runs the work that the cancellation queued, so that its status line is there to be
         // read.
         f.mainQueue.runUntilIdle();
       },
       status("stopped", "<cancelled>")},
      {"picker cannot start",
       [](CaptureFixture& f) {
         f.startFullCapture();
         // The expected text is the marked prefix, then this reason, then a fixed ending that is
         // not part of the platform's wording.
         f.picker.failToStart("no dialog");
         f.mainQueue.runUntilIdle();
       },
       status("capturing", "<picker failed: >no dialog. Stop and start capture to try again.")},
      {"system audio denied",
       [](CaptureFixture& f) {
         f.startFullCapture();
         // The hook is set before the selection so that the stream started for it already has the
         // error. The expected state is still capturing: losing system audio does not end the
         // capture.
         f.streams.configure = [](SimCaptureStream& s) { s.startError = "user declined"; };
         f.picker.select();
         f.mainQueue.runUntilIdle();
       },
       status("capturing", "<denied>")},
      {"no system samples",
       [](CaptureFixture& f) {
         f.startFullCapture();
         f.picker.select();
         f.mainQueue.runUntilIdle();
         // Three seconds pass with no system samples delivered, which is what brings out the
         // message.
         f.mainQueue.advance(3s);
       },
       status("capturing", "<no samples>")},
      {"microphone audio arrives",
       [](CaptureFixture& f) {
         f.startCapture("mic-only");
         // Audio arrives before and throughout the four seconds; the next case lets the same time
         // pass without any and expects the opposite text.
         f.deliver(3);
         f.advanceWithAudio(4s);
       },
       status("capturing", "<reaching>")},
      {"no microphone buffers",
       [](CaptureFixture& f) {
         f.startCapture("mic-only");
         f.mainQueue.advance(4s);
       },
       status("capturing", "<no buffers>")},
      {"voice processing hears nothing",
       [](CaptureFixture& f) {
         f.startCapture("voice-duplex");
         // The same four silent seconds that leave a microphone-only capture in the capturing
         // state are an error with voice processing.
         f.mainQueue.advance(4s);
       },
       status("error", "<voice processing hears nothing>")},
      {"voice processing unavailable",
       [](CaptureFixture& f) {
         // Set before the start, because the microphone has to be configured by the time the
         // capture opens it. Only the part after the colon in the expected line comes from the
         // wording.
         f.configureMicrophone = [](SimMicrophoneStream& engine) {
           engine.setVoiceProcessingOutcome(SimMicrophoneStream::VoiceProcessing::kReportsOff);
         };
         f.startCapture("voice-duplex");
       },
       status("error", "Could not start microphone capture: <no voice processing>")},
      {"no usable output format",
       [](CaptureFixture& f) {
         f.configureMicrophone = [](SimMicrophoneStream& microphone) {
           microphone.setOutputFormat({SampleFormat::kFloat32, 0.0, 2, false});
         };
         f.startCapture("voice-duplex");
       },
       status("error", "Could not start microphone capture: <no output format>")},
  };
  for (const auto& c : cases) {
    CaptureFixture f(kMarked);
    c.drive(f);
    const auto lines = f.newLines();
    // The expected line may stand anywhere in the output, since a case also writes the lines of
    // the steps leading up to it. On failure all the lines are printed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end())
        << c.name << ": " << json(lines).dump();
  }
}

// A picker that shows nothing is not waited for, and the lines say what it chose.
TEST(PlatformWording, APickerThatShowsNothingChoosesAtOnceInItsOwnWords) {
  CaptureFixture f(kMarked);
  f.picker.showsNothing = true;
  // Selecting inside the present callback makes the choice arrive while the picker is still being
  // presented, so the capture must be ready for an answer by then.
  f.picker.onPresent = [&f] { f.picker.select(); };
  f.send(R"({"type":"start","consentConfirmed":true,"appName":"Notes"})");
  // The queue is run but its clock is not advanced, so a picker that waited for a delay would not
  // be presented here.
  f.mainQueue.runUntilIdle();
  const auto lines = f.newLines();
  for (const auto& expected : {status("awaiting-selection", "<selecting without picker>"),
                               status("awaiting-selection", "<selected without picker>")}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << json(lines).dump();
  }
  // The opening text would announce a window that never appears, so it must be absent altogether.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), status("awaiting-selection", "<opening>")), 0);
  EXPECT_EQ(f.picker.presentCount(), 1) << "shown without the presentation delay";
  // The application name from the start message must reach the picker's request, along with the
  // fact that the microphone is recorded too.
  EXPECT_EQ(f.picker.lastRequest.askingApplication, "Notes");
  EXPECT_TRUE(f.picker.lastRequest.microphoneRecording);
}

}  // namespace
}  // namespace nimbel
