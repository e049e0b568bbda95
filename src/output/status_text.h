#pragma once

// The states and user-facing texts of "status" messages. Hosts show these texts to people and
// may match on them, so they are kept exactly as written here.

namespace nimbel {

namespace state {
inline constexpr const char* kAwaitingSelection = "awaiting-selection";
inline constexpr const char* kCapturing = "capturing";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kError = "error";
}  // namespace state

namespace text {
inline constexpr const char* kInvalidControlMessage = "Invalid control message.";
inline constexpr const char* kControlMessageTooLarge = "Control message exceeded the size limit.";
inline constexpr const char* kUnknownCommand = "Unknown capture command.";
}  // namespace text

}  // namespace nimbel
