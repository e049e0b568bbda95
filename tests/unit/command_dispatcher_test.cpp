/*
 * Raw JSON control lines go through decodeCaptureCommand and then CommandDispatcher, with a
 * capture that records the operations called on it as strings. Each table row gives a line, and
 * the second table also a capture state, along with the calls that must result. What the
 * dispatcher writes to the output is compared as well, so a command that should be silent fails if
 * it reports anything. Rows share no state, because each one gets its own capture and writer.
 */
#include "control/command_dispatcher.h"

#include <gtest/gtest.h>

#include "recording_capture_operations.h"
#include "writer_fixture.h"

namespace nimbel {
namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// The recorded calls are compared whole and in order, so an empty list asserts that no operation
// runs at all.
struct DispatchCase {
  const char* line;
  Calls calls;
  // Rows that leave this out also assert that nothing is written.
  bool unknown = false;  // answered with "Unknown capture command."
};

// Decodes `line` and dispatches it against a capture in the given state.
Calls dispatch(const std::string& line, testing::RecordingCaptureOperations& capture,
               testing::WriterFixture& output) {
  CommandDispatcher dispatcher(capture, *output.writer);
  auto command = decodeCaptureCommand(line);
  // A fatal ASSERT cannot be used in a function that returns a value, so the check here is
  // non-fatal and the test below it keeps an empty optional from being dereferenced.
  EXPECT_TRUE(command.has_value()) << line;
  if (command)
    dispatcher.handle(*command);
  // These are all the calls the capture has recorded so far, not just those of this line, so
  // callers need a fresh capture for each line they judge.
  return capture.calls;
}

// Options count only in their exact form. The strings "yes" and "true" do not switch on bargeIn or
// timestamps, and "Mic-Only" is no error but starts as if no mode were given. Missing, null or
// false consent still reaches the capture as consent=false, so refusing is not the dispatcher's
// job. Command types must match exactly too: "Start" and "stop " with its trailing space are
// unknown.
TEST(CommandDispatcher, CommandsMapToTheirOperations) {
  const std::vector<DispatchCase> cases = {
      {R"({"type":"start","consentConfirmed":true})",
       {"start consent=true microphoneOnly=false duplex=false"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"mic-only"})",
       {"start consent=true microphoneOnly=true duplex=false"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex"})",
       {"start consent=true microphoneOnly=true duplex=true"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex","bargeIn":true})",
       {"start consent=true microphoneOnly=true duplex=true bargeIn=true"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"voice-duplex","bargeIn":"yes"})",
       {"start consent=true microphoneOnly=true duplex=true"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"mic-only","bargeIn":true})",
       {"start consent=true microphoneOnly=true duplex=false"}},
      {R"({"type":"start","consentConfirmed":true,"appName":"Notes"})",
       {"start consent=true microphoneOnly=false duplex=false appName=Notes"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"Mic-Only"})",
       {"start consent=true microphoneOnly=false duplex=false"}},
      {R"({"type":"start","mode":"mic-only"})",
       {"start consent=false microphoneOnly=true duplex=false"}},
      {R"({"type":"start","consentConfirmed":null})",
       {"start consent=false microphoneOnly=false duplex=false"}},
      {R"({"type":"start","consentConfirmed":false})",
       {"start consent=false microphoneOnly=false duplex=false"}},
      {R"({"type":"start","consentConfirmed":true,"mode":"mic-only","timestamps":true})",
       {"start consent=true microphoneOnly=true duplex=false timestamps"}},
      {R"({"type":"start","consentConfirmed":true,"timestamps":"true"})",
       {"start consent=true microphoneOnly=false duplex=false"}},
      {R"({"type":"select"})", {"presentContentPicker"}},
      {R"({"type":"pause"})", {"pause"}},
      {R"({"type":"resume"})", {"resume"}},
      {R"({"type":"stop","reason":"host closing"})", {"stop reportStatus=true message=(absent)"}},
      {R"({"type":"voice-stop"})", {}},
      // The capture judges whether a voice-duplex capture takes it, with or without a player.
      {R"({"type":"voice-stop","responseId":4})", {"stopResponse 4"}},
      {R"({"type":"Start","consentConfirmed":true})", {}, true},
      {R"({"type":""})", {}, true},
      {R"({"type":"stop "})", {}, true},
  };
  for (const auto& c : cases) {
    testing::RecordingCaptureOperations capture;
    testing::WriterFixture output;
    EXPECT_EQ(dispatch(c.line, capture, output), c.calls) << c.line;
    std::vector<json> expected_output;
    if (c.unknown) {
      expected_output.push_back(
          {{"type", "status"}, {"state", "error"}, {"message", "Unknown capture command."}});
    }
    // Checked for known commands too: a voice-stop without responseId, for example, must be
    // ignored without an error line.
    EXPECT_EQ(output.written(), expected_output) << c.line;
  }
}

// A packet is played only if the capture is active, not paused and has a player, and the line
// carries responseId, playbackId, sampleRate and strictly encoded data. Each refused voice-play
// row breaks just one of these. Empty data differs from missing data: it is passed on as 0 bytes.
// A voice-stop skips the active and paused checks.
TEST(CommandDispatcher, VoicePacketsReachThePlayerOnlyWhenEveryStepPasses) {
  struct Case {
    const char* name;
    const char* line;
    bool active, paused, player;
    Calls calls;
  };
  // The data has six base64 characters and two of padding, 36 bits, which hold 4 whole bytes:
  // hence bytes=4 in the first row. Its slash lets the url-safe row differ by a single character.
  const char* good =
      R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":24000,"data":"AAD/fw=="})";
  const std::vector<Case> cases = {
      {"all steps pass", good, true, false, true, {"play bytes=4 rate=24000 response=2 packet=9"}},
      {"rate passed on unchecked",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":7,"data":""})",
       true,
       false,
       true,
       {"play bytes=0 rate=7 response=2 packet=9"}},
      {"inactive", good, false, false, true, {}},
      {"paused", good, true, true, true, {}},
      {"no player (mic-only)", good, true, false, false, {}},
      {"no data",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":24000})",
       true,
       false,
       true,
       {}},
      {"no responseId",
       R"({"type":"voice-play","playbackId":9,"sampleRate":24000,"data":"AAA="})",
       true,
       false,
       true,
       {}},
      {"no playbackId",
       R"({"type":"voice-play","responseId":2,"sampleRate":24000,"data":"AAA="})",
       true,
       false,
       true,
       {}},
      {"no sampleRate",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"data":"AAA="})",
       true,
       false,
       true,
       {}},
      {"line break in base64",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":24000,"data":"AAD/\nfw=="})",
       true,
       false,
       true,
       {}},
      {"space in base64",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":24000,"data":"AAD/ fw=="})",
       true,
       false,
       true,
       {}},
      {"url-safe alphabet",
       R"({"type":"voice-play","responseId":2,"playbackId":9,"sampleRate":24000,"data":"AAD_fw=="})",
       true,
       false,
       true,
       {}},
      {"voice-stop while paused reaches the player",
       R"({"type":"voice-stop","responseId":4})",
       true,
       true,
       true,
       {"stopResponse 4"}},
      {"voice-stop while inactive reaches the player",
       R"({"type":"voice-stop","responseId":4})",
       false,
       false,
       true,
       {"stopResponse 4"}},
  };
  for (const auto& c : cases) {
    testing::RecordingCaptureOperations capture;
    // The state has to be set before dispatching, since the dispatcher decides on it while
    // handling the line.
    capture.active = c.active;
    capture.paused = c.paused;
    capture.duplexPlayer = c.player;
    testing::WriterFixture output;
    EXPECT_EQ(dispatch(c.line, capture, output), c.calls) << c.name;
    // Refused packets are dropped silently, even those with malformed base64; only the missing
    // call shows it.
    EXPECT_TRUE(output.written().empty()) << c.name;
  }
}

}  // namespace
}  // namespace nimbel
