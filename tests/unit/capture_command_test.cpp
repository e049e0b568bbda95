/*
 * Feeds control lines to the decoder and compares the commands that come out with expected ones. A
 * line is accepted if it is one JSON object with a string "type"; unknown keys are passed over
 * whatever they hold, but the text around them must still be valid JSON. A wrong type under
 * consentConfirmed, mode, data or an integer field refuses the line, while under bargeIn,
 * timestamps or appName it is ignored. Integers go by value, not notation, and the last test
 * checks that conversion on its own.
 */
#include "control/capture_command.h"

#include <gtest/gtest.h>

#include <limits>

namespace nimbel {
namespace {

// Expected commands start from the defaults with just the type set, so a case names only the
// fields its line should fill in.
CaptureCommand withType(std::string type) {
  CaptureCommand command;
  command.type = std::move(type);
  return command;
}

TEST(DecodeCaptureCommand, AcceptsValidLines) {
  CaptureCommand full = withType("voice-play");
  full.consentConfirmed = true;
  full.mode = "voice-duplex";
  full.responseId = 3;
  full.playbackId = -4;
  full.sampleRate = 24000;
  full.data = "AAA=";
  CaptureCommand start = withType("start");
  start.consentConfirmed = false;
  // Expected for 2.4e4, 24000.000 and 240000e-1 alike, since all three have the integral value
  // 24000.
  CaptureCommand rate = withType("voice-play");
  rate.sampleRate = 24000;
  CaptureCommand bargeIn = withType("start");
  bargeIn.mode = "voice-duplex";
  bargeIn.bargeIn = true;
  // The same start without barge-in. It is also the result when true is followed by null under the
  // same key: the later null takes the earlier true back.
  CaptureCommand duplex = withType("start");
  duplex.mode = "voice-duplex";
  // A repeated key takes its last value: mode "a" and then "b" gives "b".
  CaptureCommand last_wins = withType("x");
  last_wins.mode = "b";
  // For this key a later value of the wrong type leaves the earlier one standing: true followed by
  // "off" still gives true.
  CaptureCommand stamped = withType("start");
  stamped.timestamps = true;
  CaptureCommand unstamped = withType("start");
  unstamped.timestamps = false;
  // Only a string at the top level counts: with 5 there and "inner" nested under x, the name stays
  // unset.
  CaptureCommand named = withType("start");
  named.appName = "Meeting Notes";

  // 1e400 is beyond what a double can hold, yet it is valid JSON, so it must not spoil a line in
  // which it sits under an ignored key. The variants with whitespace, arrays and objects around it
  // check that the text after the number is still read properly.
  const std::vector<std::pair<std::string, CaptureCommand>> cases = {
      {R"({"type":"stop"})", withType("stop")},
      {" \t\r\n{\"type\":\"stop\"}\r\n ", withType("stop")},
      {R"({"type":"voice-play","consentConfirmed":true,"mode":"voice-duplex","responseId":3,)"
       R"("playbackId":-4,"sampleRate":24000,"data":"AAA="})",
       full},
      {R"({"type":"start","consentConfirmed":false})", start},
      {R"({"type":"stop","consentConfirmed":null,"mode":null,"responseId":null,"data":null})",
       withType("stop")},
      {R"({"type":"stop","extra":[1,{"a":[null,true]}],"Type":5,"MODE":false})", withType("stop")},
      {R"({"type":"","unknown":-1.5e300})", withType("")},
      // Numbers beyond the double range are still any value under an ignored key.
      {R"({"type":"stop","x":1e400})", withType("stop")},
      {R"({ "x" : -1E+999 , "type":"stop", "y":[1e400,{"z":[2e9999]}],"w":1e400 })",
       withType("stop")},
      {"{\"note\":\"caf\xC3\xA9 \\u00e9\",\"x\":1e400,\"type\":\"stop\"}", withType("stop")},
      {"{\"type\":\"stop\",\"x\":[1e400\t,1E400\r\n]}", withType("stop")},
      {R"({"type":"voice-play","sampleRate":2.4e4})", rate},
      {R"({"type":"voice-play","sampleRate":24000.000})", rate},
      {R"({"type":"voice-play","sampleRate":240000e-1})", rate},
      {R"({"mode":"a","type":"x","mode":"b"})", last_wins},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":true})", bargeIn},
      // An opt-in: a value of any other type is ignored as under an unknown key.
      {R"({"type":"start","mode":"voice-duplex","bargeIn":"true"})", duplex},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":1})", duplex},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":1e400})", duplex},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":[true]})", duplex},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":{"on":true}})", duplex},
      {R"({"type":"start","mode":"voice-duplex","bargeIn":true,"bargeIn":null})", duplex},
      {R"({"type":"caf\u00e9"})", withType("caf\xC3\xA9")},
      // The opt-in key takes a boolean; a value of any other type is passed over.
      {R"({"type":"start","timestamps":true})", stamped},
      {R"({"type":"start","timestamps":false})", unstamped},
      {R"({"type":"start","timestamps":null})", withType("start")},
      {R"({"type":"start","timestamps":"true"})", withType("start")},
      {R"({"type":"start","timestamps":1})", withType("start")},
      {R"({"type":"start","timestamps":0.5})", withType("start")},
      {R"({"type":"start","timestamps":1e400})", withType("start")},
      {R"({"type":"start","timestamps":[true]})", withType("start")},
      {R"({"type":"start","timestamps":{"on":true}})", withType("start")},
      {R"({"type":"start","timestamps":true,"timestamps":"off"})", stamped},
      // "appName" takes a string; a value of any other type is ignored, not invalid.
      {R"({"type":"start","appName":"Meeting Notes"})", named},
      {R"({"type":"start","appName":5,"x":{"appName":"inner"}})", withType("start")},
      {R"({"type":"start","appName":["a"],"y":"z"})", withType("start")},
      {R"({"type":"start","appName":"Meeting Notes","other":"x"})", named},
      {R"({"type":"start","appName":null})", withType("start")},
  };
  for (const auto& [line, expected] : cases) {
    const auto decoded = decodeCaptureCommand(line);
    // A refused line has to end the test here, because the comparison below dereferences the
    // optional.
    ASSERT_TRUE(decoded.has_value()) << line;
    EXPECT_EQ(*decoded, expected) << line;
  }
}

TEST(DecodeCaptureCommand, RejectsInvalidLines) {
  // A null counts as absent, so {"type":null} fails for want of a type. The integer fields refuse
  // 5.5 as well as 9223372036854775808, one above the int64 maximum. The two strings built with a
  // length of 16 need it: from a plain literal they would end at the NUL byte and never test it.
  // The bracket runs have the wrong shape, an array at the top and an object without "type"; depth
  // alone is no reason to refuse, as the next test shows.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "[]",
      R"("start")",
      "42",
      "null",
      R"({})",
      R"({"mode":"mic-only"})",
      R"({"type":null})",
      R"({"type":5})",
      R"({"type":["stop"]})",
      R"({"type":"stop"} {"type":"stop"})",
      R"({"type":"stop"}x)",
      R"({"type":"stop",})",
      R"({'type':'stop'})",
      R"({"type":"start","consentConfirmed":"true"})",
      R"({"type":"start","consentConfirmed":1})",
      R"({"type":"start","mode":5})",
      R"({"type":"pause","responseId":"7"})",
      R"({"type":"pause","responseId":true})",
      R"({"type":"pause","responseId":5.5})",
      R"({"type":"pause","responseId":1e30})",
      R"({"type":"pause","responseId":1e400})",
      R"({"type":"start","consentConfirmed":1e400})",
      R"({"type":1e400})",
      R"({"x":1e400,"type":"stop")",
      R"({"type":"stop","x":1e400}x)",
      // Not numbers at all: an out-of-range number may not swallow what follows it.
      R"({"type":"stop","x":1e400e5})",
      R"({"type":"stop","x":1e400.5})",
      R"({"type":"stop","x":-1E+999E1})",
      R"({"type":"stop","x":[1e400.0]})",
      R"({"type":"pause","responseId":9223372036854775808})",
      R"({"type":"pause","responseId":-9223372036854775809})",
      R"({"type":"pause","playbackId":{}})",
      R"({"type":"pause","sampleRate":[24000]})",
      R"({"type":"voice-play","data":3})",
      "{\"type\":\"st\xFFop\"}",
      std::string("{\"type\":\"stop\"}\0", 16),
      std::string("{\"type\":\"st\0op\"}", 16),
      R"({"type":"stop")",
      std::string(3000, '[') + std::string(3000, ']'),
      "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}",
  };
  for (const auto& line : cases) {
    // Some lines are thousands of brackets long, so a failure prints just the first 80 characters.
    EXPECT_FALSE(decodeCaptureCommand(line).has_value()) << line.substr(0, 80);
  }
}

TEST(DecodeCaptureCommand, DeeplyNestedUnknownValueIsAcceptedWithoutRecursion) {
  // The 19 bytes before the brackets, 2 x 2038 brackets and the closing brace make exactly 4096,
  // the most that the check below allows. A parser that recursed would need 2038 nested calls for
  // this line.
  const std::string line =
      "{\"type\":\"stop\",\"x\":" + std::string(2038, '[') + std::string(2038, ']') + "}";
  ASSERT_LE(line.size(), 4096u);
  EXPECT_TRUE(decodeCaptureCommand(line).has_value());
}

TEST(IntegralValueOfJsonNumber, ExactForEveryNotation) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Going through a double would break several of these: 9007199254740993 is 2^53 + 1, which a
  // double rounds to ...992, and 1.0000000000000000000001 would turn into 1. The exponent can be
  // huge too: with zero digits the value is still 0, otherwise it is out of range. In
  // 922337203685477580.7e1 the exponent moves the point past the 7, which gives exactly the int64
  // maximum.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"5", 5},
      {"5.0", 5},
      {"5e0", 5},
      {"-0.0", 0},
      {"0e99999999999", 0},
      {"-5.00E+1", -50},
      {"12.5e1", 125},
      {"9007199254740993.0", 9007199254740993},
      {"9223372036854775807.0", kMax},
      {"-9223372036854775808.0", kMin},
      {"922337203685477580.7e1", kMax},
      {"5.5", std::nullopt},
      {"0.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"1e30", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"-9223372036854775809.0", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0000000000000000000001", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // Comparing optionals covers both outcomes: an expected nullopt fails if a number comes back,
    // and the reverse.
    EXPECT_EQ(integralValueOfJsonNumber(text), expected) << text;
  }
}

}  // namespace
}  // namespace nimbel
