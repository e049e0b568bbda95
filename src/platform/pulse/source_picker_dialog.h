#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse/dialog_process.h"
#include "platform/pulse/pulse_server_model.h"

namespace nimbel::pulse {

// One row of the dialog and what choosing it records: everything an output plays (its
// monitor), or one application's playback streams alone.
struct SourceChoice {
  enum class Kind { kOutput, kApplication };
  Kind kind = Kind::kOutput;
  std::string id;             // what the dialog prints when this row is chosen
  std::string label;          // what the row is
  std::string playing;        // what it plays
  std::string monitorSource;  // kOutput
  std::string application;    // kApplication

  bool operator==(const SourceChoice&) const = default;
};

// The rows: all system audio of the default output first, each other output, then each
// application playing (one row however many streams it has, by name), leaving out the
// streams of process `ownProcessId` and of server modules.
std::vector<SourceChoice> sourceChoices(const std::string& defaultSink,
                                        const std::vector<PlaybackOutput>& outputs,
                                        const std::vector<PlaybackStream>& streams,
                                        std::int64_t ownProcessId);

// The title the dialog window carries.
inline constexpr const char* kSourcePickerTitle = "NimbelCapture: choose what to record";

// zenity's argument vector for a list of `choices`. Row texts are arguments of their own,
// never a command line; they are cleaned so that none reads as an option.
std::vector<std::string> zenityArguments(const std::vector<SourceChoice>& choices);

// What the user did, from the dialog program's end.
struct DialogAnswer {
  enum class Kind { kChosen, kNothingChosen, kCancelled, kFailed };
  Kind kind = Kind::kFailed;
  std::string id;      // kChosen
  std::string reason;  // kFailed: the program's own words where it gave any
};
DialogAnswer readZenityAnswer(const DialogProcess::Result& result);

}  // namespace nimbel::pulse
