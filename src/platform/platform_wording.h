#pragma once

namespace nimbel {

// The status texts that name the platform's own places: its source picker, its privacy
// settings, its voice processing and where the user checks the input and output devices. Each
// platform words them for what exists there; the state of each line and the rest of the message
// (the lead-ins and endings around a reason) stay the core's. Immutable, so any thread may read it.
struct PlatformWording {
  // "awaiting-selection" when a capture starts: microphone only, and with system audio.
  const char* requestingMicrophone;
  const char* requestingMicrophoneAndContent;
  // "awaiting-selection" once the microphone may start.
  const char* microphoneAccessGranted;
  // "awaiting-selection" where the picker shows nothing and chooses by itself: in place of
  // openingPicker, and once it has chosen.
  const char* selectingWithoutPicker;
  const char* selectedWithoutPicker;
  // "awaiting-selection" when the picker is asked for. Ends in U+2026 on every platform.
  const char* openingPicker;
  // "stopped" after the user closed the picker without a choice.
  const char* pickerCancelled;
  // "capturing" lead-in before the picker's own words for why it could not start.
  const char* pickerCouldNotStartPrefix;
  // "capturing" when the platform refused system audio for want of permission.
  const char* systemAudioDenied;
  // "capturing" when a system-audio stream delivered nothing in its first seconds.
  const char* noSystemSamples;
  // "capturing" when microphone audio arrives, with where to check the input level.
  const char* microphoneAudioReaching;
  // "capturing" when the microphone delivered no buffers in its first seconds.
  const char* microphoneNoBuffers;
  // "error" when voice processing delivered no microphone audio in its first seconds.
  const char* voiceProcessingNoAudio;
  // The reason given when voice processing cannot be switched on.
  const char* voiceProcessingUnavailable;
  // The reason given when the output device offers no format the voice player can play to.
  const char* outputFormatUnavailable;
};

// The wording of the macOS product this process stands in for: the simulated platform speaks
// it, word for word, and it is what a platform that names no places of its own gets.
inline constexpr PlatformWording kMacOSWording{
    .requestingMicrophone = "Requesting microphone access.",
    .requestingMicrophoneAndContent = "Requesting microphone access and content selection.",
    .microphoneAccessGranted = "Microphone permission granted; starting microphone capture.",
    .selectingWithoutPicker = "Microphone is active. Opening the macOS source picker\u2026",
    .selectedWithoutPicker = "Source selected; starting system audio stream.",
    .openingPicker = "Microphone is active. Opening the macOS source picker\u2026",
    .pickerCancelled = "Content selection was cancelled in the macOS picker.",
    .pickerCouldNotStartPrefix =
        "Microphone is active, but the macOS audio source picker could not start: ",
    .systemAudioDenied =
        "Microphone is active. macOS denied system audio capture. Allow Tessaro Capture in "
        "System Settings > Privacy & Security > Screen & System Audio Recording, then stop and "
        "start capture again.",
    .noSystemSamples =
        "No system audio samples arrived. Check Screen & System Audio Recording permission and "
        "select the app or display producing audio.",
    .microphoneAudioReaching =
        "Microphone audio is reaching the app. If the level stays flat, check the selected input "
        "and Input volume in Sound settings. Use headphones to prevent call audio entering the "
        "mic acoustically.",
    .microphoneNoBuffers =
        "Microphone capture started, but macOS is not delivering audio buffers. Check Tessaro "
        "Capture under System Settings > Privacy & Security > Microphone, then stop and start "
        "capture.",
    .voiceProcessingNoAudio =
        "macOS voice processing is not receiving microphone audio. Check microphone permission "
        "or select another audio device and restart Quillora.",
    .voiceProcessingUnavailable =
        "macOS voice processing is unavailable. Select another input or output device.",
    .outputFormatUnavailable =
        "The selected audio output format is unavailable. Check System Settings > Sound.",
};

}  // namespace nimbel
