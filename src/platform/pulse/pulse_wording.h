#pragma once

#include "platform/platform_wording.h"

namespace nimbel::pulse {

// The Linux desktop's places: the sound settings, the input device and its volume, the sound
// server. There is no privacy setting for audio on a plain desktop and no system voice
// processing, so those texts name the sound server and the process's own voice processing.
// Linux words for lines that are not PlatformWording's: the sound server's and the picker's
// failures, in the same sentences as elsewhere. Immutable.
namespace linux_words {

// The sound server's "Entity killed" when a chosen application's streams are gone.
inline constexpr const char* kApplicationStoppedPlaying = "the application stopped playing";
// The same word when the output being recorded is removed.
inline constexpr const char* kOutputRemoved = "the output being recorded was removed";

// Reasons the picker cannot start, after pickerCouldNotStartPrefix.
inline constexpr const char* kNoDialogProgram =
    "neither nimbel-picker nor zenity is installed; install one of them";
inline constexpr const char* kDisplayUnusable =
    "the display named in DISPLAY or WAYLAND_DISPLAY cannot be opened";

}  // namespace linux_words

// The Linux desktop's places: the sound settings, the input device and its volume, the sound
// server. A plain desktop asks no microphone permission, so the start lines say what the capture
// prepares and starts instead; there is no privacy setting for audio and no system voice
// processing, so those texts name the sound server and the process's own voice processing.
inline constexpr PlatformWording kLinuxWording{
    .requestingMicrophone = "Preparing microphone capture.",
    .requestingMicrophoneAndContent = "Preparing microphone capture and the audio source picker.",
    .microphoneAccessGranted = "Starting microphone capture.",
    .selectingWithoutPicker =
        "Microphone is active. There is no display to show the audio source "
        "picker on, so all system audio is recorded.",
    .selectedWithoutPicker =
        "All system audio chosen without a picker; starting system audio "
        "stream.",
    .openingPicker = "Microphone is active. Opening the audio source picker\u2026",
    .pickerCancelled = "Content selection was cancelled in the audio source picker.",
    .pickerCouldNotStartPrefix =
        "Microphone is active, but the audio source picker could not start: ",
    .systemAudioDenied =
        "Microphone is active. The sound server denied system audio capture. Allow NimbelCapture "
        "to record from the sound server, then stop and start capture again.",
    .noSystemSamples =
        "No system audio samples arrived. Check that the sound server is running and select the "
        "output or application producing audio.",
    .microphoneAudioReaching =
        "Microphone audio is reaching the app. If the level stays flat, check the selected input "
        "device and its volume in the sound settings. Use headphones to prevent call audio "
        "entering the mic acoustically.",
    .microphoneNoBuffers =
        "Microphone capture started, but the sound server is not delivering audio buffers. Check "
        "the input device and its volume in the sound settings, then stop and start capture.",
    .voiceProcessingNoAudio =
        "Voice processing is not receiving microphone audio. Check the input device and its "
        "volume in the sound settings or select another audio device, then stop and start "
        "capture.",
    .voiceProcessingUnavailable =
        "Voice processing is unavailable. Select another input or output device in the sound "
        "settings.",
    .outputFormatUnavailable =
        "The selected audio output format is unavailable. Check the output device in the sound "
        "settings.",
};

}  // namespace nimbel::pulse
