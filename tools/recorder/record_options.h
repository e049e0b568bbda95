#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbel::record {

// What the capture is asked to record: the "mode" of the "start" line.
enum class CaptureMode { kFull, kMicOnly, kVoiceDuplex };

// The mode's name on the command line and in the "start" line ("full" sends no mode at all).
const char* modeName(CaptureMode mode);

struct RecordOptions {
  std::string capturePath;  // empty: the nimbel-capture next to this program
  CaptureMode mode = CaptureMode::kFull;
  std::optional<double> seconds;  // of audio in every file; nothing: until Ctrl-C
  std::string outPrefix = "recording";
  std::string playPath;  // empty: nothing to play
  bool raw = false;
};

// What the command line asks for: a recording, the help or version text, or a usage error
// (a one-line message, exit 2).
struct ParsedArguments {
  enum class Action { kRecord, kHelp, kVersion, kUsageError };
  Action action = Action::kRecord;
  RecordOptions options;
  std::string error;
};

// `arguments` without the program name. Options take their value as the next argument or
// after "=" (--seconds=5). Files are not looked at here.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

std::string helpText();

}  // namespace nimbel::record
