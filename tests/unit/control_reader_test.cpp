/*
 * Bytes arrive in chunks of any size and are cut into lines at LF; a decoded line reaches the
 * handler through the main queue, while a rejected one puts an error status on the writer. The
 * tests feed chunks, run the manual queue, then compare handled commands with written errors. They
 * also pin down the size limit and what the end of input does to a line still pending.
 */
#include "control/control_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/manual_main_queue.h"
#include "writer_fixture.h"

namespace nimbel {
namespace {

using nlohmann::json;

const json kInvalid = {
    {"type", "status"}, {"state", "error"}, {"message", "Invalid control message."}};
// Answers only an unterminated line that outgrows the limit. A complete line that is too long gets
// kInvalid instead.
const json kTooLarge = {{"type", "status"},
                        {"state", "error"},
                        {"message", "Control message exceeded the size limit."}};

// A line of exactly `size` bytes that decodes: {"type":"pause","x":"…"} padded with spaces.
std::string validLineOfSize(std::size_t size) {
  std::string line = R"({"type":"pause"})";
  // The object takes 16 bytes, so a size of 4096 adds 4080 spaces, which JSON allows after a
  // value. A size below 16 would wrap around in the unsigned subtraction.
  line.append(size - line.size(), ' ');
  return line;
}

class ControlReaderTest : public ::testing::Test {
 protected:
  // Commands that reached the main thread, after the queue has run.
  std::vector<std::string> handledTypes() {
    // Handled commands accumulate over the test, so a second call returns the earlier types again,
    // followed by the new ones.
    mainQueue.runUntilIdle();
    std::vector<std::string> types;
    for (const auto& command : handled)
      types.push_back(command.type);
    return types;
  }

  ManualMainQueue mainQueue;
  testing::WriterFixture writer;
  std::vector<CaptureCommand> handled;
  // Declared last because its initializer uses the queue and the writer, and members are built in
  // declaration order and destroyed in reverse.
  ControlReader reader{mainQueue, *writer.writer,
                       [this](const CaptureCommand& command) { handled.push_back(command); }};
};

TEST_F(ControlReaderTest, FramesLinesAcrossChunksInOrder) {
  reader.onBytes("{\"type\":\"start\"}\n{\"type\":\"pau");
  // Looks at the vector directly, since handledTypes() would run the queue.
  EXPECT_TRUE(handled.empty()) << "nothing runs before the main queue does";
  reader.onBytes("se\"}\r\n");  // CR before LF is JSON whitespace
  reader.onBytes("{\"type\"");
  reader.onBytes(":\"stop\"}");
  // The stop is complete JSON by now but has no LF, so it stays pending.
  EXPECT_EQ(handledTypes(), (std::vector<std::string>{"start", "pause"}));
  reader.onBytes("\n");
  EXPECT_EQ(handledTypes(), (std::vector<std::string>{"start", "pause", "stop"}));
  EXPECT_TRUE(writer.written().empty());
}

TEST_F(ControlReaderTest, RejectedLinesGiveOneErrorEachAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<json> output;
    std::vector<std::string> handled;
  };
  // The limit of 4096 bytes does not count the LF, and exactly 4096 is still accepted, both for a
  // finished line and for a pending one.
  const std::vector<Case> cases = {
      {"empty line", "\n", {kInvalid}, {}},
      {"whitespace only", " \t\r\n", {kInvalid}, {}},
      {"not JSON between good lines",
       "{\"type\":\"start\"}\nhello\n{\"type\":\"stop\"}\n",
       {kInvalid},
       {"start", "stop"}},
      {"line of exactly 4096 bytes is decoded", validLineOfSize(4096) + "\n", {}, {"pause"}},
      {"line of 4097 bytes is not decoded", validLineOfSize(4097) + "\n", {kInvalid}, {}},
      {"4096 bytes pending without LF", std::string(4096, 'x'), {}, {}},
      {"4097 bytes pending without LF", std::string(4097, 'x'), {kTooLarge}, {}},
      {"good line then 5000 bytes without LF",
       "{\"type\":\"start\"}\n" + std::string(5000, 'x'),
       {kTooLarge},
       {"start"}},
  };
  for (const auto& c : cases) {
    ManualMainQueue queue;
    testing::WriterFixture output;
    std::vector<std::string> types;
    ControlReader fresh(queue, *output.writer,
                        [&types](const CaptureCommand& command) { types.push_back(command.type); });
    fresh.onBytes(c.input);
    queue.runUntilIdle();
    EXPECT_EQ(output.written(), c.output) << c.name;
    EXPECT_EQ(types, c.handled) << c.name;
    EXPECT_LE(fresh.pendingBytes(), ControlReader::kMaxLineBytes) << c.name;
  }
}

TEST_F(ControlReaderTest, RestOfADiscardedPartialLineIsJudgedAsALineOfItsOwn) {
  reader.onBytes(std::string(5000, 'x'));
  // Discarding empties the buffer and leaves no memory of the oversized line, so the "yyy" that
  // ends it is read as a new line and earns a second error.
  EXPECT_EQ(reader.pendingBytes(), 0u);
  reader.onBytes("yyy\n{\"type\":\"resume\"}\n");
  EXPECT_EQ(writer.written(), (std::vector<json>{kTooLarge, kInvalid}));
  EXPECT_EQ(handledTypes(), (std::vector<std::string>{"resume"}));
}

TEST_F(ControlReaderTest, EndOfInputSchedulesExactlyOneStopAndNeverDecodesThePartialLine) {
  reader.onBytes("{\"type\":\"start\"}\n{\"type\":\"resume\"}");
  reader.onEndOfInput();
  reader.onEndOfInput();
  mainQueue.runUntilIdle();
  // Start and one stop: the unterminated resume is dropped although it would decode, and the
  // second end of input adds nothing.
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0].type, "start");
  CaptureCommand stop;
  stop.type = "stop";
  stop.consentConfirmed = false;
  // Compares the whole command, so fields not set above must have their defaults.
  EXPECT_EQ(handled[1], stop);
  EXPECT_TRUE(writer.written().empty());
}

}  // namespace
}  // namespace nimbel
