/*
 * Turns the command-line words into one ParsedArguments, which asks for a recording or a text, or
 * carries the first error found. parseArguments walks the list once, splits off a value given
 * after "=", checks the option and stores it in the options that the recorder later reads. The
 * check that concerns two options together waits until the walk is over. Nothing is printed here;
 * the caller picks the output and the exit status.
 */
#include "recorder/record_options.h"

#include <charconv>
#include <cmath>

namespace nimbel::record {

const char* modeName(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::kFull:
      return "full";
    case CaptureMode::kMicOnly:
      return "mic-only";
    case CaptureMode::kVoiceDuplex:
      return "voice-duplex";
  }
  // Only a value outside the enum gets here; it counts as full.
  return "full";
}

namespace {

ParsedArguments usageError(std::string message) {
  ParsedArguments parsed;
  parsed.action = ParsedArguments::Action::kUsageError;
  parsed.error = std::move(message);
  return parsed;
}

// The whole text must be one finite number above 0. "2.5" and "1e3" pass; "5s" leaves a character
// over, and "inf" or "nan", which from_chars accepts, fail the isfinite test.
std::optional<double> parseSeconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ParsedArguments parseArguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  RecordOptions& options = parsed.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> inlineValue;
    // Only names beginning with two dashes are split, at the first "=": "--out=a=b" gives the name
    // "--out" and the value "a=b".
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // The value of an option that takes one, or nothing when it is missing.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue)
        return inlineValue;
      // Stepping i here keeps the loop from reading the value as an option of its own; a next word
      // such as "--raw" is taken as the value too.
      if (i + 1 < arguments.size())
        return arguments[++i];
      return std::nullopt;
    };
    const bool takesValue = name == "--capture" || name == "--mode" || name == "--seconds" ||
                            name == "--out" || name == "--play";
    if (!takesValue && inlineValue)
      return usageError("option " + name + " takes no value");
    if (name == "--help" || name == "-h") {
      // Returns at once, so the words after it are not checked, while an error further left has
      // already won.
      parsed.action = ParsedArguments::Action::kHelp;
      return parsed;
    }
    if (name == "--version") {
      parsed.action = ParsedArguments::Action::kVersion;
      return parsed;
    }
    if (name == "--raw") {
      options.raw = true;
      continue;
    }
    if (!takesValue)
      return usageError("unknown option " + arguments[i]);
    const std::optional<std::string> given = value();
    // An empty value, as in "--out=", counts as missing.
    if (!given || given->empty())
      return usageError("option " + name + " needs a value");
    if (name == "--capture") {
      options.capturePath = *given;
    } else if (name == "--out") {
      options.outPrefix = *given;
    } else if (name == "--play") {
      options.playPath = *given;
    } else if (name == "--seconds") {
      options.seconds = parseSeconds(*given);
      if (!options.seconds)
        return usageError("--seconds needs a number above 0, not " + *given);
    } else if (*given == "full") {
      // Only --mode is left at this point: takesValue admits five names, and the other four were
      // handled above.
      options.mode = CaptureMode::kFull;
    } else if (*given == "mic-only") {
      options.mode = CaptureMode::kMicOnly;
    } else if (*given == "voice-duplex") {
      options.mode = CaptureMode::kVoiceDuplex;
    } else {
      return usageError("--mode is full, mic-only or voice-duplex, not " + *given);
    }
  }
  // Checked after the loop so that --play may stand before --mode.
  if (!options.playPath.empty() && options.mode != CaptureMode::kVoiceDuplex) {
    return usageError("--play needs --mode voice-duplex");
  }
  return parsed;
}

// The 3 s, the extra 10 seconds and the exit statuses told here repeat values set in the
// recorder's code; change them together.
std::string helpText() {
  return R"(Usage: nimbel-record [options]

Starts the capture process as a child, records what it sends into one 16 kHz mono 16-bit WAV
file per source, and shows a level meter per source and every status line as text.

  --mode MODE      full (microphone and system audio, the default), mic-only or voice-duplex
  --seconds N      stop once every file holds N seconds of audio, or N + 10 seconds after
                   the start if a source sends too little (default: until Ctrl-C)
  --out PREFIX     write PREFIX-microphone.wav and, in full mode, PREFIX-system.wav
                   (default: recording)
  --play FILE.wav  voice-duplex only: play FILE through the capture's voice engine, converted
                   to 24 kHz mono and sent in real time
  --capture PATH   the capture program (default: nimbel-capture next to this program);
                   nimbel-capture-sim works too, its scenario from NIMBEL_SIM_SCENARIO
  --raw            print the capture's JSON lines unchanged instead of meters and text
  --help           this text
  --version        the version

Ctrl-C stops the capture, waits up to 3 s for it to confirm, and leaves valid WAV files.
The files are aligned by the frames' capture times: they start at the same instant (the
earliest first frame of all sources), late starts and holes are silence, overlaps are cut, and
all end together. From a capture program without capture times, missing frames (gaps in the
frame numbers) are written as silence and each file is as long as its own audio.
Exit status: 0 done, 1 the capture reported an error or failed, 2 usage.
)";
}

}  // namespace nimbel::record
