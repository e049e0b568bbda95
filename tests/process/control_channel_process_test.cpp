// The capture binary over its pipes, driven as a host drives it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture_process.h"
#include "child_process.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;

const json kInvalid = {
    {"type", "status"}, {"state", "error"}, {"message", "Invalid control message."}};
const json kTooLarge = {{"type", "status"},
                        {"state", "error"},
                        {"message", "Control message exceeded the size limit."}};

std::vector<json> parsed(const std::vector<std::string>& lines) {
  std::vector<json> objects;
  for (const auto& line : lines) {
    EXPECT_TRUE(json::accept(line)) << line;
    objects.push_back(json::parse(line, nullptr, false));
  }
  return objects;
}

// `count` lines, each awaited for up to 10 s (a sanitized process on a busy machine may take
// seconds to start), then whatever else comes before 500 ms pass without a line; parsed.
std::vector<json> readAnswers(ChildProcess& child, std::size_t count) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    auto line = child.readLine(10000ms);
    if (!line)
      break;
    lines.push_back(std::move(*line));
  }
  for (auto& extra : child.readLinesUntilQuiet(500ms))
    lines.push_back(std::move(extra));
  return parsed(lines);
}

TEST(ControlChannelProcess, NothingIsWrittenBeforeTheFirstControlLine) {
  ChildProcess child(NIMBEL_CAPTURE_SIM_PATH);
  EXPECT_FALSE(child.readLine(300ms).has_value());
  EXPECT_TRUE(child.isRunning());
}

TEST(ControlChannelProcess, MixedGoodAndBadLinesGetTheirAnswersInOrder) {
  ChildProcess child(NIMBEL_CAPTURE_SIM_PATH);
  // Rejected lines are answered from the reader's thread, unknown commands from the main thread,
  // so each thread's answers keep their order but the two may interleave.
  child.write(
      "{\"type\":\"pause\"}\n"
      "not json\n"
      "{\"type\":\"Start\",\"consentConfirmed\":true}\n"
      "{\"type\":\"start\",\"consentConfirmed\":\"yes\"}\r\n"
      "{\"type\":\"resume\",\"unknown\":[1,2]}\n" +
      std::string(4097, 'x') + "\n" + "{\"type\":\"bogus\"}\n" + std::string(6000, 'y'));
  const auto lines = readAnswers(child, 6);
  std::vector<json> from_reader, from_main;
  for (const auto& line : lines)
    (line == testing::kUnknownCommand ? from_main : from_reader).push_back(line);
  EXPECT_EQ(from_reader, (std::vector<json>{kInvalid, kInvalid, kInvalid, kTooLarge}));
  EXPECT_EQ(from_main, (std::vector<json>{testing::kUnknownCommand, testing::kUnknownCommand}));

  // Reading goes on after the discarded partial line: its rest is a bad line of its own.
  child.write("tail of the long line\n{\"type\":\"again\"}\n");
  EXPECT_EQ(readAnswers(child, 2), (std::vector<json>{kInvalid, testing::kUnknownCommand}));
  EXPECT_EQ(child.drainStderr(), "");
}

TEST(ControlChannelProcess, EndOfInputWhileIdleWritesNothingAndLeavesTheProcessIdle) {
  ChildProcess child(NIMBEL_CAPTURE_SIM_PATH);
  // An answered bad line shows that start-up (sanitizers' included) is over before measuring.
  child.write("not json\n");
  const auto answer = child.readLine(5000ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(json::parse(*answer, nullptr, false), kInvalid);
  child.write("{\"type\":\"stop\"}\n{\"type\":\"partial");
  child.closeStdin();
  EXPECT_FALSE(child.readLine(500ms).has_value());
  const long ticks_before = child.cpuTicks();
  EXPECT_FALSE(child.readLine(1000ms).has_value());
  EXPECT_TRUE(child.isRunning());
  // A process that kept reading a closed input would burn a whole core (100 ticks a second).
  EXPECT_LE(child.cpuTicks() - ticks_before, 10);
  EXPECT_EQ(child.drainStderr(), "");
}

TEST(ControlChannelProcess, AHostThatStopsReadingMakesStatusLinesWaitNeverDrop) {
  ChildProcess child(NIMBEL_CAPTURE_SIM_PATH);
  // About 190 KB of answers: far more than a pipe holds while nobody reads.
  constexpr int kLines = 3000;
  std::string input;
  for (int i = 0; i < kLines; ++i)
    input += "{\"type\":\"unknown-" + std::to_string(i) + "\"}\n";
  child.write(input);
  const auto lines = readAnswers(child, kLines);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines));
  for (const auto& line : lines)
    ASSERT_EQ(line, testing::kUnknownCommand);
}

TEST(ControlChannelProcess, AClosedStandardOutputDoesNotEndTheProcess) {
  ChildProcess child(NIMBEL_CAPTURE_SIM_PATH);
  child.closeStdout();
  for (int i = 0; i < 50; ++i)
    child.write("not json\n");
  child.write("{\"type\":\"stop\"}\n");
  // The failed writes must not kill it: it still takes input and stays up.
  child.write("{\"type\":\"still here\"}\n");
  EXPECT_FALSE(child.exitsWithin(1000ms));
  child.closeStdin();
  EXPECT_FALSE(child.exitsWithin(500ms));
  EXPECT_EQ(child.drainStderr(), "");
}

}  // namespace
}  // namespace nimbel
