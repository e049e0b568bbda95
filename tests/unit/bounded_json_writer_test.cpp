/*
 * Exercises the JSON line writer by holding its queue still and running it by hand. A message that
 * cannot be serialised is refused in enqueue() and never reaches the queue. Audio frames need a
 * slot, which the producer takes from frameSlots() before calling enqueue() and which comes back
 * when the line is written or the message is dropped. Status lines take no slot, so they go
 * through however long the backlog is, in the order in which they were queued among the frames.
 */
#include "output/bounded_json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "writer_fixture.h"

namespace nimbel {
namespace {

using nlohmann::json;
using testing::WriterFixture;

// items() walks the object in the library's sorted key order, so the list is alphabetical whatever
// order the writer was given.
std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items())
    keys.push_back(item.key());
  return keys;
}

// Sized like a full microphone frame: 4268 characters is the Base64 length of 3200 bytes, or 1600
// mono samples of 16 bits.
OutputMessage audioFrame(std::int64_t sequence) {
  return {{"type", std::string("audio_frame")},
          {"source", std::string("microphone")},
          {"sequence", sequence},
          {"sampleRate", std::int64_t{16000}},
          {"channels", std::int64_t{1}},
          {"encoding", std::string("pcm_s16le")},
          {"data", std::string(4268, 'A')}};
}

TEST(BoundedJSONWriter, StatusAndDuplexCarryOnlyTheKeysGiven) {
  WriterFixture f;
  f.writer->writeStatus("paused");
  f.writer->writeStatus("error", "Invalid control message.");
  // An ID or time passed as nullopt leaves its key out altogether; it does not appear as null.
  f.writer->writeDuplex("playing", 3, 7, std::nullopt);
  f.writer->writeDuplex("drained", 3, std::nullopt, std::nullopt);
  f.writer->writeDuplex("stopped", 4, std::nullopt, 0.25);
  f.writer->writeCaptureTiming(1.5, 0.125);
  const auto lines = f.written();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], json({{"type", "status"}, {"state", "paused"}}));
  EXPECT_EQ(
      lines[1],
      json({{"type", "status"}, {"state", "error"}, {"message", "Invalid control message."}}));
  EXPECT_EQ(lines[2],
            json({{"type", "duplex"}, {"state", "playing"}, {"responseId", 3}, {"playbackId", 7}}));
  EXPECT_EQ(keysOf(lines[3]), (std::vector<std::string>{"responseId", "state", "type"}));
  EXPECT_EQ(
      lines[4],
      json({{"type", "duplex"}, {"state", "stopped"}, {"responseId", 4}, {"elapsedMs", 0.25}}));
  EXPECT_EQ(lines[5], json({{"type", "duplex"},
                            {"state", "capture-timing"},
                            {"tapAgeMs", 1.5},
                            {"normalizationMs", 0.125}}));
}

TEST(BoundedJSONWriter, LinesAreCompactUtf8WithOneTrailingLf) {
  WriterFixture f;
  f.writer->writeStatus("awaiting-selection", "Opening the picker\u2026");
  f.queue->runAll();
  const auto lines = f.output->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // The text's own spaces come before "picker", so a space found after it would be formatting
  // between the remaining keys.
  EXPECT_EQ(line.find(' ', line.find("picker") + 6), std::string::npos) << line;
  EXPECT_NE(line.find("picker\xE2\x80\xA6"), std::string::npos) << "ellipsis written as UTF-8";
  EXPECT_EQ(line.find(": "), std::string::npos);
}

// Lines are written without building a JSON object; they must be exactly what the JSON
// library writes for the same object, escapes, number forms and key order included.
TEST(OutputMessageSerialisation, MatchesTheJsonLibraryForEveryKindOfValue) {
  const std::vector<OutputMessage> messages = {
      audioFrame(7),
      {{"message", std::string("quote \" backslash \\ slash / tab \t nl \n bell \x07 del \x7f")}},
      {{"message", std::string("caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\x99")},
       {"state", std::string("")}},
      {{"elapsedMs", 0.1}, {"whole", 3.0}, {"tiny", 1e-300}, {"big", -1.5e300}, {"zero", -0.0}},
      {{"min", std::numeric_limits<std::int64_t>::min()},
       {"max", std::numeric_limits<std::int64_t>::max()}},
      {{"b", std::int64_t{1}}, {"a", std::string("x")}, {"b", std::string("last wins")}},
      {{"\x01key\"", std::string("v")}},
      {},
  };
  for (const OutputMessage& message : messages) {
    // The explicit object matters for the empty message: a default-constructed json would dump as
    // null, not {}.
    json object = json::object();
    for (const auto& entry : message) {
      // Assigning through operator[] overwrites, so the repeated key "b" ends up as "last wins",
      // and the library sorts it after "a". The serialiser has to match both effects.
      std::visit([&object, &entry](const auto& v) { object[entry.first] = v; }, entry.second);
    }
    EXPECT_EQ(serializeCompactJson(message), object.dump());
  }
  // A cut-off two-byte sequence, a byte that UTF-8 never uses and an encoded surrogate: each fails
  // the whole message, in a key as well as in a value.
  for (const std::string& bad :
       {std::string("\xC3"), std::string("a\xFF"), std::string("\xED\xA0\x80")}) {
    EXPECT_FALSE(serializeCompactJson({{"message", bad}}).has_value());
    EXPECT_FALSE(serializeCompactJson({{bad, std::string("value")}}).has_value());
  }
}

TEST(BoundedJSONWriter, MessageTextIsCutAt256GraphemeClusters) {
  // Three emoji held together by two zero-width joiners: five code points and 18 bytes, but one
  // grapheme cluster. After 255 letters it is the 256th, so it stays whole and "tail" is cut.
  const std::string family =
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  const std::string accented_e = "e\xCC\x81";  // e + combining acute accent
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"300 ASCII letters", std::string(300, 'x'), std::string(256, 'x')},
      {"exactly 256", std::string(256, 'y'), std::string(256, 'y')},
      {"multi-code-point 256th kept whole", std::string(255, 'a') + family + "tail",
       std::string(255, 'a') + family},
      {"combining mark stays with its base", std::string(255, 'b') + accented_e + "z",
       std::string(255, 'b') + accented_e},
      {"invalid UTF-8 replaced, not dropped", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    WriterFixture f;
    // writeStatus() repairs the text first, turning a bad byte into U+FFFD, whereas invalid UTF-8
    // passed straight to enqueue() loses the message.
    f.writer->writeStatus("error", c.text);
    const auto lines = f.written();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0]["message"], c.expected) << c.name;
  }
}

TEST(BoundedJSONWriter, SizeCapIsTwelveThousandBytesWithoutTheLf) {
  // {"k":"…"} is 8 bytes of framing around the text.
  for (const std::size_t serialized_size : {12000u, 12001u}) {
    WriterFixture f;
    // At the limit the value is 11992 characters, and the line comes out as 12001 bytes because
    // the LF does not count against the cap. With one more character nothing is written.
    f.writer->enqueue({{"k", std::string(serialized_size - 8, 'v')}}, false);
    f.queue->runAll();
    const auto lines = f.output->lines();
    if (serialized_size == 12000u) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].size(), 12001u);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(BoundedJSONWriter, UnserialisableMessagesAreDroppedAndReleaseTheirSlot) {
  const std::vector<OutputMessage> bad = {
      {{"tapAgeMs", std::numeric_limits<double>::quiet_NaN()}},
      {{"tapAgeMs", std::numeric_limits<double>::infinity()}},
      {{"text", std::string("\xC3")}},      // truncated UTF-8
      {{"data", std::string(13000, 'A')}},  // over the size cap
  };
  for (const auto& message : bad) {
    WriterFixture f;
    ASSERT_TRUE(f.writer->frameSlots().try_acquire());
    // The true says that this message holds a slot, so dropping it must give the slot back;
    // otherwise the count below would stop at 31.
    f.writer->enqueue(message, true);
    // The refusal happens before a write is posted, so the queue need not run for the slot to come
    // back.
    EXPECT_EQ(f.queue->pendingCount(), 0u);
    // All 32 slots are free again.
    int taken = 0;
    while (f.writer->frameSlots().try_acquire())
      ++taken;
    EXPECT_EQ(taken, 32);
  }
}

TEST(BoundedJSONWriter, BlockedOutputAdmitsAtMost32FramesAndKeepsStatusLinesInOrder) {
  WriterFixture f;
  // The host stops reading: the queue does not run. Producers take slots without waiting.
  std::int64_t admitted = 0;
  std::vector<std::int64_t> sequences_sent;
  for (std::int64_t sequence = 0; sequence < 40; ++sequence) {
    // Queued after frames 0 to 9, so the line belongs at index 10 of the output.
    if (sequence == 10)
      f.writer->writeStatus("capturing", "status during the block");
    if (!f.writer->frameSlots().try_acquire())
      continue;  // dropped at the producer
    f.writer->enqueue(audioFrame(sequence), true);
    sequences_sent.push_back(sequence);
    ++admitted;
  }
  EXPECT_EQ(admitted, 32);
  // One write finishing frees one slot, and the next frame carries a later number.
  ASSERT_TRUE(f.queue->runOne());
  ASSERT_TRUE(f.writer->frameSlots().try_acquire());
  f.writer->enqueue(audioFrame(40), true);

  const auto lines = f.written();
  // The loop's 32 frames, the status line and frame 40 make 34; written() also runs the writes
  // still queued.
  ASSERT_EQ(lines.size(), 34u);
  std::vector<std::int64_t> sequences_written;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]["type"] == "status") {
      EXPECT_EQ(i, 10u) << "status keeps its place among the frames";
      continue;
    }
    sequences_written.push_back(lines[i]["sequence"]);
  }
  sequences_sent.push_back(40);
  EXPECT_EQ(sequences_written, sequences_sent);
  // Frames 0 to 31 took the slots and 32 to 39 found none, so the numbering jumps from 31 to 40.
  EXPECT_EQ(sequences_written[31], 31);
  EXPECT_EQ(sequences_written[32], 40) << "the gap shows the dropped frames";
}

TEST(BoundedJSONWriter, StatusLinesAreNeverDroppedForBacklog) {
  WriterFixture f;
  // Takes all 32 slots and keeps them, so a status line that needed one could not get through.
  while (f.writer->frameSlots().try_acquire()) {
  }
  for (int i = 0; i < 1000; ++i)
    f.writer->writeStatus("capturing");
  EXPECT_EQ(f.written().size(), 1000u);
}

}  // namespace
}  // namespace nimbel
