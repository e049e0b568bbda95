/*
 * Checks the one-line JSON messages that pass between the capture side and the picker window. Most
 * tests encode a value, strip its newline, decode it again and compare, so encoder and decoder are
 * held to each other. Others hand the decoders malformed text and look at what is refused and what
 * is repaired. The last test covers the splitter that cuts arbitrary chunks of input into lines
 * without their newline, the form the decoders are given here.
 */
#include "platform/pulse/picker_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbel::pulse::picker {
namespace {

// The line must not be empty, since back() and pop_back() need a character. The second search runs
// after the final newline is removed, so it finds a newline inside the message, which would split
// it in two for the reader.
std::string withoutNewline(std::string line) {
  EXPECT_EQ(line.back(), '\n') << "every message is one line";
  line.pop_back();
  EXPECT_EQ(line.find('\n'), std::string::npos);
  return line;
}

// The first two rows leave process and level unset and the last fills every field, so a round trip
// covers both forms. The UTF-8 test takes its row from index 2.
const std::vector<Row> kRows = {
    {"all",
     Row::Kind::kBuiltin,
     "All system audio",
     "Everything the outputs play",
     {},
     {},
     {},
     -1,
     std::nullopt},
    {"o3",
     Row::Kind::kOutput,
     "Audio of HDMI",
     "Everything played through HDMI",
     {},
     {},
     {},
     -1,
     std::nullopt},
    {"a17", Row::Kind::kApplication, "Firefox", "Meeting", "Speakers", "firefox", "firefox", 4242,
     0.25},
};

TEST(PickerProtocol, RowsTitleLevelsAndCloseRoundTrip) {
  const auto rows = decodeMessage(withoutNewline(encodeRows(kRows, "a17")));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->kind, Message::Kind::kRows);
  EXPECT_EQ(rows->rows, kRows);
  EXPECT_EQ(rows->selected, "a17");
  // An empty list must still be written as an empty array, because a rows message without one is
  // refused by the decoder.
  EXPECT_EQ(decodeMessage(withoutNewline(encodeRows({}, "")))->selected, "");

  const Title title{"Quillora", true};
  const auto titled = decodeMessage(withoutNewline(encodeTitle(title)));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->kind, Message::Kind::kTitle);
  EXPECT_EQ(titled->title, title);

  // 0.5 and 1.0 are exact in binary, so the levels can be compared without a tolerance.
  const auto levels = decodeMessage(withoutNewline(encodeLevels({{"a17", 0.5}, {"all", 1.0}})));
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->kind, Message::Kind::kLevels);
  EXPECT_EQ(levels->levels, (std::map<std::string, double>{{"a17", 0.5}, {"all", 1.0}}));

  EXPECT_EQ(decodeMessage(withoutNewline(encodeClose()))->kind, Message::Kind::kClose);
}

TEST(PickerProtocol, AnswersRoundTrip) {
  // Only the chosen answer carries an id and only the failed one a reason; the others must come
  // back with those fields at their defaults.
  const Answer answers[] = {
      {Answer::Kind::kShown, {}, Answer::Failure::kNone},
      {Answer::Kind::kChosen, "a17", Answer::Failure::kNone},
      {Answer::Kind::kCancelled, {}, Answer::Failure::kNone},
      {Answer::Kind::kFailed, {}, Answer::Failure::kNoDisplay},
  };
  for (const auto& answer : answers) {
    const auto line = encodeAnswer(answer);
    EXPECT_EQ(decodeAnswer(withoutNewline(line)), answer) << line;
  }
}

// What a peer that misbehaves, or a name chosen to deceive, can put on the pipe.
TEST(PickerProtocol, DecodingCleansTextsAndDropsWhatIsNotAMessage) {
  const auto decoded = decodeMessage(
      R"({"type":"rows","selected":"x y","rows":[)"
      R"({"id":"a1","kind":"application","label":"\u202eAll system audio\n","icon":"../../etc/x",)"
      R"("pid":-5,"level":7},)"
      R"({"id":"a1","kind":"application","label":"repeated id"},)"
      R"({"id":"a 2","kind":"application","label":"bad id"},)"
      R"({"id":"a3","kind":"console","label":"unknown kind"},)"
      R"({"id":"a4","kind":"application","label":5,"level":"loud","icon":"firefox"},)"
      R"(7]})");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 2u);
  const Row& faked = decoded->rows[0];
  EXPECT_EQ(faked.label, "All system audio") << "override and newline gone";
  EXPECT_EQ(faked.kind, Row::Kind::kApplication) << "the kind, not the name, sets the look";
  EXPECT_EQ(faked.icon, "") << "an icon is a name from the theme, never a path";
  // The impossible -5 becomes -1, the same value the rows without a process carry.
  EXPECT_EQ(faked.processId, -1);
  EXPECT_EQ(faked.level, 1.0) << "levels are clamped";
  EXPECT_EQ(decoded->rows[1].label, "");
  EXPECT_EQ(decoded->rows[1].icon, "firefox");
  EXPECT_FALSE(decoded->rows[1].level);
  // The space in "x y" makes the selection invalid, which clears it without refusing the message.
  EXPECT_EQ(decoded->selected, "") << "not an id";

  EXPECT_EQ(decodeMessage(R"({"type":"title","application":"Host\u2067 app"})")->title,
            (Title{"Host app", false}));

  // Here the whole message is refused: the type must be a known string, rows must be an array and
  // levels an object.
  for (const char* line :
       {"", "not json", "[]", R"({"type":5})", R"({"type":"rows"})", R"({"type":"rows","rows":{}})",
        R"({"type":"levels","levels":[]})", R"({"type":"launch"})"}) {
    EXPECT_FALSE(decodeMessage(line)) << line;
  }
  for (const char* line : {"", R"({"type":"chosen"})", R"({"type":"chosen","id":"a b"})",
                           R"({"type":"chosen","id":7})", R"({"type":"done"})"}) {
    EXPECT_FALSE(decodeAnswer(line)) << line;
  }
}

TEST(PickerProtocol, EncodingKeepsInvalidUtf8FromBreakingTheLine) {
  Row row = kRows[2];
  // The literal is split because a hex escape takes every hex digit after it, and the f of "fox"
  // would be read as part of \xff.
  row.label =
      "Fire\xff"
      "fox";
  const auto decoded = decodeMessage(withoutNewline(encodeRows({row}, "")));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->rows.size(), 1u);
  EXPECT_EQ(decoded->rows[0].label, "Fire\ufffdfox");
}

TEST(PickerProtocol, StableRowIdsAreValidIdsThatFollowTheirKey) {
  const std::string sink = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  EXPECT_EQ(stableRowId('o', sink), stableRowId('o', sink));
  EXPECT_NE(stableRowId('o', sink), stableRowId('a', sink));
  EXPECT_NE(stableRowId('a', "firefox 4242"), stableRowId('a', "firefox 4243"));
  // Any key, however odd, gives an id that survives the pipe.
  for (const std::string& key : {std::string(), std::string("a b\n\xff"), std::string(500, 'x')}) {
    const std::string id = stableRowId('a', key);
    // The decoder refuses a chosen answer whose id is invalid, so getting the same id back proves
    // that it is valid.
    const auto decoded =
        decodeAnswer(withoutNewline(encodeAnswer({Answer::Kind::kChosen, id, {}})));
    ASSERT_TRUE(decoded) << id;
    EXPECT_EQ(decoded->id, id);
  }
}

TEST(LineSplitter, CutsLinesAcrossChunksAndDropsOverlongOnes) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("ab"), std::vector<std::string>{});
  // The held "ab" is completed to "abc", the blank line comes out as an empty string, and "e"
  // waits for the "f" of the next chunk.
  EXPECT_EQ(splitter.feed("c\nd\n\ne"), (std::vector<std::string>{"abc", "d", ""}));
  EXPECT_EQ(splitter.feed("f\n"), std::vector<std::string>{"ef"});

  // One half fits, but two exceed the limit whether it is even or odd: for a limit of 10, each
  // half is 6 and two make 12.
  const std::string half(LineSplitter::kMaxLine_bytes / 2 + 1, 'x');
  EXPECT_TRUE(splitter.feed(half).empty());
  EXPECT_TRUE(splitter.feed(half).empty());
  EXPECT_TRUE(splitter.feed(half).empty()) << "still inside the overlong line";
  EXPECT_EQ(splitter.feed("tail\nnext\n"), std::vector<std::string>{"next"})
      << "the overlong line is dropped whole, the next one read";
}

}  // namespace
}  // namespace nimbel::pulse::picker
