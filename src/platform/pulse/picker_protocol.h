#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pipe between the capture process and its picker dialog (nimbel-picker): one JSON object
// a line. The capture writes the dialog's standard input: the title, the full list of rows each
// time it changes, live levels, and close. The dialog writes its standard output: that it is
// shown, the row chosen, a cancellation, or why it could not show itself. Both ends decode what
// they read with these functions, and every text is cleaned (displayText) on decoding, so
// nothing another process named reaches the screen unchecked. No GTK here: the capture process
// builds this too.
namespace nimbel::pulse::picker {

// One row of the list. Row ids are the capture's and stay the same while the row does, so the
// dialog updates a row in place and keeps it highlighted.
struct Row {
  // Built-in rows (all system audio) and outputs are shown apart from applications, which can
  // name themselves anything.
  enum class Kind { kBuiltin, kOutput, kApplication };
  std::string id;
  Kind kind = Kind::kApplication;
  std::string label;    // the application's name, or the built-in row's own words
  std::string detail;   // what it plays
  std::string output;   // the output it plays on (applications)
  std::string icon;     // icon name from the theme, as the application declares it
  std::string process;  // the program's file name (applications)
  std::int64_t processId = -1;
  std::optional<double> level;  // peak of the last moments, 0 to 1

  bool operator==(const Row&) const = default;
};

// Who asks, for the window's title, and whether the microphone already records.
struct Title {
  std::string application;
  bool microphoneRecording = false;

  bool operator==(const Title&) const = default;
};

// Capture to dialog. `selected` is the row highlighted when the window opens (the current
// choice, or all system audio); later lists keep the user's highlight.
std::string encodeRows(const std::vector<Row>& rows, const std::string& selected);
std::string encodeTitle(const Title& title);
std::string encodeLevels(const std::map<std::string, double>& levels);
std::string encodeClose();

struct Message {
  enum class Kind { kRows, kTitle, kLevels, kClose };
  Kind kind = Kind::kClose;
  std::vector<Row> rows;                 // kRows
  std::string selected;                  // kRows, empty when none is named
  Title title;                           // kTitle
  std::map<std::string, double> levels;  // kLevels
};
// Nothing for a line that is not one of these messages (unknown types included).
std::optional<Message> decodeMessage(std::string_view line);

// Dialog to capture.
struct Answer {
  enum class Kind {
    kShown,      // the window is on screen
    kChosen,     // `id` was chosen; the dialog ends
    kCancelled,  // closed without a choice; the dialog ends
    kFailed,     // it cannot show itself (`reason`); the dialog ends
  };
  enum class Failure { kNone, kNoDisplay };
  Kind kind = Kind::kCancelled;
  std::string id;
  Failure reason = Failure::kNone;

  bool operator==(const Answer&) const = default;
};
std::string encodeAnswer(const Answer& answer);
std::optional<Answer> decodeAnswer(std::string_view line);

// Cuts a byte stream into lines (without LF). A line longer than kMaxLine_bytes is dropped
// whole, so a peer that never ends its line cannot grow this without bound.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine_bytes = 1 << 20;
  // The complete lines that `bytes` finished.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  std::string pending_;
  bool overlong_ = false;  // dropping the rest of an overlong line
};

// A row id that stays the same while what the row stands for does (an output's name, an
// application's process), whatever else is listed: `kind` (a letter) and a hash of `key`.
std::string stableRowId(char kind, std::string_view key);

// Row ids and icon names are words of letters, digits and ".-_+", at most this long;
// anything else is no id (the row is left out) or no icon.
inline constexpr std::size_t kMaxName_bytes = 64;

}  // namespace nimbel::pulse::picker
