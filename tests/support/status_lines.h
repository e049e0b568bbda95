#pragma once

// Status lines as the capture process writes them, shared by the unit and process tests: the
// lines of a capture that starts, in the simulated platform's words.

#include <nlohmann/json.hpp>
#include <string>

namespace nimbel::testing {

inline nlohmann::json status(const std::string& state) {
  return {{"type", "status"}, {"state", state}};
}
inline nlohmann::json status(const std::string& state, const std::string& message) {
  return {{"type", "status"}, {"state", state}, {"message", message}};
}

inline const nlohmann::json kRequestingMicrophone =
    status("awaiting-selection", "Requesting microphone access.");
inline const nlohmann::json kRequestingMicrophoneAndContent =
    status("awaiting-selection", "Requesting microphone access and content selection.");
inline const nlohmann::json kGranted =
    status("awaiting-selection", "Microphone permission granted; starting microphone capture.");
inline const nlohmann::json kMicOnlyActive =
    status("capturing", "Microphone-only capture is active.");
inline const nlohmann::json kOpening =
    status("awaiting-selection", "Microphone is active. Opening the macOS source picker\u2026");
inline const nlohmann::json kSelected =
    status("awaiting-selection", "Source selected; starting system audio stream.");
inline const nlohmann::json kBothActive =
    status("capturing", "Microphone and selected system audio are active.");
inline const nlohmann::json kFlowing = status("capturing", "System audio frames are flowing.");
inline const nlohmann::json kUnknownCommand = status("error", "Unknown capture command.");

}  // namespace nimbel::testing
