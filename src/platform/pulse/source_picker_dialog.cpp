/*
 * Builds the list of what can be recorded and prepares it for a dialog. sourceChoices() merges
 * outputs and playback streams into choices, pickerRows() and zenityArguments() each lay these out
 * for one kind of window, and readZenityAnswer() turns the ended zenity process into an answer.
 * The row id ties the two ends together: it goes in with each choice, zenity prints the chosen
 * one, and it comes back in the answer.
 */
#include "platform/pulse/source_picker_dialog.h"

#include <algorithm>
#include <map>
#include <set>

#include "platform/pulse/display_text.h"

namespace nimbel::pulse {
namespace {

constexpr std::size_t kMaxCell_codePoints = 120;
constexpr std::size_t kMaxMediaNames = 3;

// One table cell: cleaned as the picker window cleans every text (no control characters, no
// reordering marks), and a leading '-', which zenity would read as an option, gets a space before
// it.
std::string cell(const std::string& text) {
  std::string clean = displayText(text, kMaxCell_codePoints);
  // An empty text becomes a single space too, so no cell is passed as an empty argument.
  if (clean.empty() || clean.front() == '-') {
    clean.insert(clean.begin(), ' ');
  }
  return clean;
}

// What a row is, in a column of its own that no application's name reaches.
std::string kindCell(const SourceChoice& choice) {
  if (choice.kind != SourceChoice::Kind::kApplication) {
    return "System";
  }
  // The parts that are known are appended, for example "Application · player · process 42"; an
  // empty binary or a process id of 0 or less is left out.
  std::string kind = "Application";
  if (!choice.binary.empty()) {
    kind += " \u00b7 " + displayText(choice.binary, 40);
  }
  if (choice.processId > 0) {
    kind += " \u00b7 process " + std::to_string(choice.processId);
  }
  return kind;
}

// For display only: row ids are made from output.name, so they do not depend on the description.
std::string outputName(const PlaybackOutput& output) {
  return output.description.empty() ? output.name : output.description;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  // The second search needs no check for npos: a character outside the set was found, so there is
  // also a last one.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// With `most` 3, the names a, b, c, d and e give "a, b, c and 2 more".
std::string joined(const std::vector<std::string>& names, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < most; ++i) {
    text += (i > 0 ? ", " : "") + names[i];
  }
  if (names.size() > most) {
    text += " and " + std::to_string(names.size() - most) + " more";
  }
  return text;
}

// Keeps the order in which names were first seen, which a set would lose; joined() then shows the
// earliest ones.
void addOnce(std::vector<std::string>& names, const std::string& name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
    names.push_back(name);
  }
}

}  // namespace

// The row for all system audio is added unconditionally, so the list is never empty, even with no
// outputs and no streams. Outputs follow it, then applications.
std::vector<SourceChoice> sourceChoices(const std::vector<PlaybackOutput>& outputs,
                                        const std::vector<PlaybackStream>& streams,
                                        std::int64_t ownProcessId) {
  std::vector<SourceChoice> choices;
  SourceChoice all;
  all.kind = SourceChoice::Kind::kAllOutputs;
  all.id = "all";
  all.label = "All system audio";
  all.playing = outputs.size() == 1 ? "Everything played through " + outputName(outputs.front())
                                    : "Everything every output plays";
  choices.push_back(std::move(all));
  for (const auto& output : outputs) {
    // A choice of an output is recorded from its monitor source, so an output without one is not
    // offered.
    if (output.monitorSource.empty()) {
      continue;
    }
    SourceChoice choice;
    choice.kind = SourceChoice::Kind::kOutput;
    choice.id = picker::stableRowId('o', output.name);
    choice.label = "Audio of " + outputName(output);
    choice.playing = "Everything played through " + outputName(output);
    choice.monitorSource = output.monitorSource;
    choices.push_back(std::move(choice));
  }
  // Applications by process, in the order they first play.
  struct Application {
    const PlaybackStream* first = nullptr;
    std::vector<std::string> media;
    std::vector<std::string> outputs;
    std::set<std::uint32_t> clients;
    std::string icon;  // the first any of its streams declares
  };
  // The map sorts by key, so the order of first appearance is kept beside it.
  std::vector<std::string> order;
  std::map<std::string, Application> applications;
  for (const auto& stream : streams) {
    // Streams of the process given as our own are not offered for recording; a negative
    // ownProcessId turns that test off.
    if (!stream.fromApplication || (ownProcessId >= 0 && stream.processId == ownProcessId)) {
      continue;
    }
    const std::string key = applicationKey(stream);
    auto [found, added] = applications.try_emplace(key);
    Application& application = found->second;
    if (added) {
      order.push_back(key);
      // Points into `streams`, which stays unchanged during the call. The label, binary, process
      // id and user of the choice come from this first stream, while media, outputs and clients
      // are gathered from all streams with the same key.
      application.first = &stream;
    }
    addOnce(application.media, stream.mediaName);
    application.clients.insert(stream.client);
    if (application.icon.empty()) {
      application.icon = stream.icon;
    }
    const auto output = std::find_if(outputs.begin(), outputs.end(),
                                     [&](const auto& o) { return o.index == stream.sink; });
    // A stream on a sink that is not in `outputs` still counts for its application; it just adds
    // no output name.
    if (output != outputs.end()) {
      addOnce(application.outputs, outputName(*output));
    }
  }
  // Collected in full before any choice is built, because each application needs to know the
  // others: with processes 10, 20 and 30, the choice for 20 carries 10 and 30.
  std::set<std::int64_t> processes;
  for (const auto& [key, application] : applications) {
    if (application.first->processId > 0) {
      processes.insert(application.first->processId);
    }
  }
  for (const auto& key : order) {
    const Application& application = applications.at(key);
    const PlaybackStream& first = *application.first;
    SourceChoice choice;
    choice.kind = SourceChoice::Kind::kApplication;
    choice.id = picker::stableRowId('a', key);
    choice.label = first.application;
    choice.playing = joined(application.media, kMaxMediaNames);
    choice.output = joined(application.outputs, kMaxMediaNames);
    choice.icon = application.icon;
    choice.binary = first.binary;
    choice.processId = first.processId;
    // A known process id identifies the application, together with its binary and user. Without
    // one, the selection falls back to the client indexes seen in this list of streams.
    if (first.processId > 0) {
      choice.application.processIds = {first.processId};
      choice.application.binary = first.binary;
      choice.application.user = first.user;
      choice.application.otherProcessIds = processes;
      choice.application.otherProcessIds.erase(first.processId);
    } else {
      choice.application.clients = application.clients;
    }
    choices.push_back(std::move(choice));
  }
  return choices;
}

std::vector<picker::Row> pickerRows(const std::vector<SourceChoice>& choices) {
  std::vector<picker::Row> rows;
  for (const auto& choice : choices) {
    picker::Row row;
    row.id = choice.id;
    row.label = choice.label;
    row.detail = choice.playing;
    switch (choice.kind) {
      case SourceChoice::Kind::kAllOutputs:
        row.kind = picker::Row::Kind::kBuiltin;
        break;
      case SourceChoice::Kind::kOutput:
        row.kind = picker::Row::Kind::kOutput;
        break;
      // Output, icon and process are filled in for applications only; the other kinds keep the
      // row's defaults.
      case SourceChoice::Kind::kApplication:
        row.kind = picker::Row::Kind::kApplication;
        row.output = choice.output;
        row.icon = choice.icon;
        row.process = choice.binary;
        row.processId = choice.processId;
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> zenityArguments(const std::vector<SourceChoice>& choices) {
  // zenity deals the values after the options into the columns in turn, so the loop below must
  // push four values per choice in the order of the --column options. Column 1, the id, is hidden
  // but is the one printed.
  std::vector<std::string> arguments = {
      "zenity",         "--list",
      "--title",        kSourcePickerTitle,
      "--text",         "Choose what to record. An application is recorded alone.",
      "--width",        "720",
      "--height",       "380",
      "--column",       "id",
      "--column",       "Source",
      "--column",       "Kind",
      "--column",       "Playing",
      "--hide-column",  "1",
      "--print-column", "1"};
  for (const auto& choice : choices) {
    // Not passed through cell(), which could alter it: this text is what zenity prints back as the
    // answer.
    arguments.push_back(choice.id);
    arguments.push_back(cell(choice.label));
    arguments.push_back(kindCell(choice));
    arguments.push_back(cell(choice.playing));
  }
  return arguments;
}

DialogAnswer readZenityAnswer(const DialogProcess::Result& result) {
  DialogAnswer answer;
  if (result.exited && result.exitStatus == 0) {
    // Trimming drops the newline after the printed id; if nothing is left, the dialog was accepted
    // without a row.
    answer.id = trimmed(result.output);
    answer.kind =
        answer.id.empty() ? DialogAnswer::Kind::kNothingChosen : DialogAnswer::Kind::kChosen;
    return answer;
  }
  // zenity ends with 1 both when the user closes it and when it cannot open its window; the
  // toolkit's complaint on standard error tells the two apart.
  const auto display = result.errors.find("cannot open display");
  if (result.exited && result.exitStatus == 1 && display == std::string::npos) {
    answer.kind = DialogAnswer::Kind::kCancelled;
    return answer;
  }
  // Reached by a signal, by a status other than 0 and 1, or by status 1 with the display
  // complaint.
  answer.kind = DialogAnswer::Kind::kFailed;
  answer.displayUnusable = display != std::string::npos;
  if (display != std::string::npos) {
    // Only the line with the complaint is kept, from the match onwards. If no newline follows, the
    // length computed from npos still covers the rest of the text.
    answer.reason =
        trimmed(result.errors.substr(display, result.errors.find('\n', display) - display));
  } else {
    const std::string errors = trimmed(result.errors);
    // Takes the last line, so "a warning", newline, "out of memory" gives "out of memory".
    // Trimming first keeps a final newline from making that line empty.
    answer.reason =
        errors.substr(errors.rfind('\n') == std::string::npos ? 0 : errors.rfind('\n') + 1);
  }
  // With nothing on standard error, the way the process ended becomes the reason, so a failure
  // does not come back without one.
  if (answer.reason.empty()) {
    answer.reason = result.exited ? "The source picker dialog ended with status " +
                                        std::to_string(result.exitStatus)
                                  : "The source picker dialog was ended by a signal";
  }
  return answer;
}

}  // namespace nimbel::pulse
