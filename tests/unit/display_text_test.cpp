/*
 * Text chosen by other processes is made fit to show on one line. Controls and white space
 * collapse to single spaces and are trimmed at the ends, direction controls vanish, and invalid
 * UTF-8 bytes become replacement characters. Long results are then cut to a limit.
 */
#include "platform/pulse/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbel::pulse {
namespace {

struct Case {
  const char* what;
  std::string in;
  std::string shown;
};

// Names other processes chose, as the picker shows them.
TEST(DisplayText, RemovesWhatCouldRearrangeOrBreakTheLine) {
  // The invalid UTF-8 literal is split before its b, which would otherwise be read as another hex
  // digit of the escape.
  const Case cases[] = {
      {"plain", "Firefox", "Firefox"},
      {"other scripts and emoji untouched", "Музыка \u05e9\u05dc\u05d5\u05dd \U0001F3B5",
       "Музыка \u05e9\u05dc\u05d5\u05dd \U0001F3B5"},
      {"newline, tab and CR become one space", "All system\n\taudio\r", "All system audio"},
      {"other C0 controls and DEL", "a\x01\x1b[31mb\x7f", "a [31mb"},
      {"C1 controls", "a\u0085b\u009bc", "a b c"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a b c"},
      {"right-to-left override dropped", "\u202eoidua metsys llA", "oidua metsys llA"},
      {"every embedding and override", "\u202aa\u202bb\u202cc\u202dd\u202ee", "abcde"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"marks", "a\u200eb\u200fc\u061cd", "abcd"},
      {"leading and repeated white space", "  \u00a0 All   system\u3000audio  ",
       "All system audio"},
      {"invalid UTF-8 replaced byte by byte",
       "a\xff\xfe"
       "b",
       "a\ufffd\ufffdb"},
      {"truncated sequence", "a\xe2\x82", "a\ufffd\ufffd"},
      {"empty", "", ""},
      {"only controls", "\n\u202e\t", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayText(c.in), c.shown) << c.what;
  }
}

// The ellipsis counts towards the limit: seven characters with a limit of 6 keep five.
TEST(DisplayText, CutsLongTextsAtCharactersWithAnEllipsis) {
  EXPECT_EQ(displayText("abcdef", 6), "abcdef") << "exactly the limit stays whole";
  EXPECT_EQ(displayText("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(displayText("ééééééé", 4), "ééé\u2026") << "counted in characters, not bytes";
  EXPECT_EQ(displayText("abcd efgh", 6), "abcd\u2026") << "no space before the ellipsis";
  EXPECT_EQ(displayText("abc\u202e\u202e\u202e", 3), "abc") << "dropped characters do not count";
  // Sizes are in bytes: each x takes one, the ellipsis three.
  EXPECT_EQ(displayText(std::string(100000, 'x')).size(),
            (kMaxDisplayText_codePoints - 1) + std::string("\u2026").size());
}

}  // namespace
}  // namespace nimbel::pulse
