#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pulse/application_binding.h"
#include "platform/pulse/dialog_process.h"
#include "platform/pulse/picker_protocol.h"
#include "platform/pulse/pulse_server_model.h"

namespace nimbel::pulse {

// One row of the dialog and what choosing it records: everything every output plays, everything
// one output plays (its monitor), or one application's playback streams alone.
struct SourceChoice {
  enum class Kind { kAllOutputs, kOutput, kApplication };
  Kind kind = Kind::kAllOutputs;
  std::string id;                  // what the dialog answers when this row is chosen; stable
  std::string label;               // what the row is
  std::string playing;             // what it plays
  std::string output;              // kApplication: the outputs it plays on
  std::string icon;                // kApplication: the icon it declares
  std::string binary;              // kApplication: its program's file name
  std::int64_t processId = -1;     // kApplication: its process, when it names one
  std::string monitorSource;       // kOutput
  ApplicationBinding application;  // kApplication

  bool operator==(const SourceChoice&) const = default;
};

// The rows: all system audio first, each output, then each application playing (one row for
// each process, however many streams it has), leaving out the streams of process
// `ownProcessId` and of server modules. Each application row binds to its process and to no
// other row's.
std::vector<SourceChoice> sourceChoices(const std::vector<PlaybackOutput>& outputs,
                                        const std::vector<PlaybackStream>& streams,
                                        std::int64_t ownProcessId);

// The rows as the picker window shows them.
std::vector<picker::Row> pickerRows(const std::vector<SourceChoice>& choices);

// The title the dialog window carries.
inline constexpr const char* kSourcePickerTitle = "NimbelCapture: choose what to record";

// zenity's argument vector for a list of `choices`. Row texts are arguments of their own,
// never a command line; they are cleaned so that none reads as an option.
std::vector<std::string> zenityArguments(const std::vector<SourceChoice>& choices);

// What the user did, from the dialog program's end.
struct DialogAnswer {
  enum class Kind { kChosen, kNothingChosen, kCancelled, kFailed };
  Kind kind = Kind::kFailed;
  std::string id;                // kChosen
  std::string reason;            // kFailed: the program's own words where it gave any
  bool displayUnusable = false;  // kFailed: it could not open the display
};
DialogAnswer readZenityAnswer(const DialogProcess::Result& result);

}  // namespace nimbel::pulse
