#pragma once

// The states and user-facing texts of "status" messages. Hosts show these texts to people and
// may match on them, so they are kept exactly as written here. Texts that name the platform's
// own places come from the platform (platform/platform_wording.h).

#include <string>
#include <string_view>

namespace nimbel {

namespace state {
inline constexpr const char* kAwaitingSelection = "awaiting-selection";
inline constexpr const char* kCapturing = "capturing";
inline constexpr const char* kPaused = "paused";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kError = "error";
}  // namespace state

// "duplex" states that the capture service sends itself; the player's own are in duplex/.
namespace duplex_state {
inline constexpr const char* kReady = "ready";
inline constexpr const char* kRecovering = "recovering";
inline constexpr const char* kBargeIn = "barge-in";
}  // namespace duplex_state

namespace text {
inline constexpr const char* kInvalidControlMessage = "Invalid control message.";
inline constexpr const char* kControlMessageTooLarge = "Control message exceeded the size limit.";
inline constexpr const char* kUnknownCommand = "Unknown capture command.";

// Capture lifecycle.
inline constexpr const char* kConsentRequired = "Capture consent is required.";
inline constexpr const char* kMicrophonePermissionDenied = "Microphone permission was not granted.";
inline constexpr const char* kCouldNotStartMicrophonePrefix =
    "Could not start microphone capture: ";
inline constexpr const char* kMicrophoneOnlyActive = "Microphone-only capture is active.";
inline constexpr const char* kCouldNotResumeMicrophone = "Could not resume microphone capture.";
inline constexpr const char* kCouldNotPauseSystemAudio = "Could not pause system audio capture.";
inline constexpr const char* kCouldNotResumeSystemAudio = "Could not resume system audio capture.";
inline constexpr const char* kChooseSourceToResume =
    "Choose a content source to resume system audio.";

// Microphone.
inline constexpr const char* kMicrophoneRestartFailedPrefix =
    "Microphone input changed and could not restart: ";
inline constexpr const char* kMicrophoneRestarted =
    "Microphone input changed; capture has been restarted.";

// System audio.
inline constexpr const char* kStartBeforeSelecting =
    "Start capture before choosing a system audio source.";
inline constexpr const char* kSourceSelected = "Source selected; starting system audio stream.";
inline constexpr const char* kMicrophoneAndSystemActive =
    "Microphone and selected system audio are active.";
inline constexpr const char* kSystemAudioCouldNotStartPrefix =
    "Microphone is active, but system audio could not start: ";
inline constexpr const char* kSystemAudioCouldNotStartSuffix =
    ". You can stop and retry system audio capture.";
inline constexpr const char* kSystemSamplesNotConverted =
    "System audio samples arrived but could not be converted to PCM. The microphone stream is "
    "still active.";
inline constexpr const char* kSystemSamplesNoFrame =
    "System audio samples arrived, but no complete PCM frame was produced yet.";
inline constexpr const char* kSystemFramesFlowing = "System audio frames are flowing.";
inline constexpr const char* kPickerCouldNotStartSuffix = ". Stop and start capture to try again.";
inline constexpr const char* kSystemAudioStoppedPrefix =
    "Microphone is still active, but system audio stopped: ";
inline constexpr const char* kSystemAudioStoppedSuffix = ". Stop and start capture to retry.";

// A text that carries the platform's own words between a lead-in and a closing sentence. Words
// that already end in a full stop keep theirs, and the closing sentence does not add another.
inline std::string withPlatformWords(std::string_view leadIn, std::string_view words,
                                     std::string_view closing) {
  if (words.ends_with('.') && closing.starts_with('.')) {
    closing.remove_prefix(1);
  }
  std::string text(leadIn);
  text += words;
  text += closing;
  return text;
}
}  // namespace text

}  // namespace nimbel
