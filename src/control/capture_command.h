#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbel {

// One decoded control message. Copied from the reader's thread to the main thread.
struct CaptureCommand {
  std::string type;
  std::optional<bool> consentConfirmed;
  std::optional<std::string> mode;
  std::optional<std::int64_t> responseId;
  std::optional<std::int64_t> playbackId;
  std::optional<std::int64_t> sampleRate;
  std::optional<std::string> data;
  // Opt-in of "start": every audio frame carries its capture time. Only a boolean sets it.
  std::optional<bool> timestamps;
  // "start" of a voice-duplex capture: report the user's speech over a response.
  std::optional<bool> bargeIn;
  // Opt-in of "start": the host's name for itself, which the picker names as the asker. Only a
  // string sets it.
  std::optional<std::string> appName;

  friend bool operator==(const CaptureCommand&, const CaptureCommand&) = default;
};

// Decodes one control line (without its LF) as exactly one JSON object, with JSON whitespace
// around it allowed. Fails when the line is not one object, "type" is missing or not a
// string, or a known key holds a value of the wrong type (null means absent); an opt-in key
// ("timestamps") with a value of another type is ignored like an unknown key. Integer keys
// take any JSON number whose value is integral and fits a signed 64-bit integer. Unknown keys
// are ignored; a repeated key keeps its last value. Never throws.
std::optional<CaptureCommand> decodeCaptureCommand(std::string_view line);

// The value of a JSON number's text when it is integral and fits a signed 64-bit integer, in
// any notation ("5", "5.0", "5e0", "-0.5e1"); nothing otherwise. Exact: no rounding.
std::optional<std::int64_t> integralValueOfJsonNumber(std::string_view number_text);

}  // namespace nimbel
