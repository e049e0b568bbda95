#include "platform/pulse/source_picker_dialog.h"

#include <algorithm>
#include <map>

namespace nimbel::pulse {
namespace {

constexpr std::size_t kMaxCell_bytes = 120;
constexpr std::size_t kMaxMediaNames = 3;

// One table cell: control characters become spaces, a leading '-' (which zenity would read as
// an option) gets a space before it, and long texts are cut at a character boundary.
std::string cell(const std::string& text) {
  std::string clean;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    clean += byte < 0x20 || byte == 0x7f ? ' ' : c;
  }
  if (clean.size() > kMaxCell_bytes) {
    std::size_t cut = kMaxCell_bytes;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    clean = clean.substr(0, cut) + "\u2026";
  }
  if (clean.empty() || clean.front() == '-') {
    clean.insert(clean.begin(), ' ');
  }
  return clean;
}

std::string outputName(const PlaybackOutput& output) {
  return output.description.empty() ? output.name : output.description;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A choice's id: its kind's letter and its place in the list ("o2", "a5"). Built by appending:
// GCC 12 at -O3 warns falsely (-Wrestrict) on a literal + std::to_string(...).
std::string choiceId(char kind, std::size_t index) {
  std::string id(1, kind);
  id += std::to_string(index);
  return id;
}

}  // namespace

std::vector<SourceChoice> sourceChoices(const std::string& defaultSink,
                                        const std::vector<PlaybackOutput>& outputs,
                                        const std::vector<PlaybackStream>& streams,
                                        std::int64_t ownProcessId) {
  std::vector<SourceChoice> choices;
  const auto defaultOutput = std::find_if(outputs.begin(), outputs.end(),
                                          [&](const auto& o) { return o.name == defaultSink; });
  if (defaultOutput != outputs.end()) {
    choices.push_back({SourceChoice::Kind::kOutput,
                       "all",
                       "All system audio",
                       "Everything played through " + outputName(*defaultOutput),
                       defaultOutput->monitorSource,
                       {}});
  }
  for (const auto& output : outputs) {
    if (output.name == defaultSink || output.monitorSource.empty()) {
      continue;
    }
    choices.push_back({SourceChoice::Kind::kOutput,
                       choiceId('o', choices.size()),
                       "Audio of " + outputName(output),
                       "Everything played through " + outputName(output),
                       output.monitorSource,
                       {}});
  }
  // Applications by name, each with what its streams play.
  std::map<std::string, std::vector<std::string>> applications;
  for (const auto& stream : streams) {
    if (!stream.fromApplication || (ownProcessId >= 0 && stream.processId == ownProcessId)) {
      continue;
    }
    auto& media = applications[stream.application];
    if (!stream.mediaName.empty() &&
        std::find(media.begin(), media.end(), stream.mediaName) == media.end()) {
      media.push_back(stream.mediaName);
    }
  }
  for (const auto& [application, media] : applications) {
    std::string playing;
    for (std::size_t i = 0; i < media.size() && i < kMaxMediaNames; ++i) {
      playing += (i > 0 ? ", " : "") + media[i];
    }
    if (media.size() > kMaxMediaNames) {
      playing += " and " + std::to_string(media.size() - kMaxMediaNames) + " more";
    }
    choices.push_back({SourceChoice::Kind::kApplication,
                       choiceId('a', choices.size()),
                       application,
                       playing,
                       {},
                       application});
  }
  return choices;
}

std::vector<std::string> zenityArguments(const std::vector<SourceChoice>& choices) {
  std::vector<std::string> arguments = {
      "zenity",         "--list",
      "--title",        kSourcePickerTitle,
      "--text",         "Choose what to record. An application is recorded alone.",
      "--width",        "560",
      "--height",       "380",
      "--column",       "id",
      "--column",       "Source",
      "--column",       "Playing",
      "--hide-column",  "1",
      "--print-column", "1"};
  for (const auto& choice : choices) {
    arguments.push_back(choice.id);
    arguments.push_back(cell(choice.label));
    arguments.push_back(cell(choice.playing));
  }
  return arguments;
}

DialogAnswer readZenityAnswer(const DialogProcess::Result& result) {
  DialogAnswer answer;
  if (result.exited && result.exitStatus == 0) {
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
  answer.kind = DialogAnswer::Kind::kFailed;
  if (display != std::string::npos) {
    answer.reason =
        trimmed(result.errors.substr(display, result.errors.find('\n', display) - display));
  } else {
    const std::string errors = trimmed(result.errors);
    answer.reason =
        errors.substr(errors.rfind('\n') == std::string::npos ? 0 : errors.rfind('\n') + 1);
  }
  if (answer.reason.empty()) {
    answer.reason = result.exited ? "The source picker dialog ended with status " +
                                        std::to_string(result.exitStatus)
                                  : "The source picker dialog was ended by a signal";
  }
  return answer;
}

}  // namespace nimbel::pulse
