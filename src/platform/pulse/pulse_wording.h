#pragma once

#include "platform/platform_wording.h"

namespace nimbel::pulse {

// The Linux desktop's places: the sound settings, the input device and its volume, the sound
// server. There is no privacy setting for audio on a plain desktop and no system voice
// processing, so those texts name the sound server and the process's own voice processing.
inline constexpr PlatformWording kLinuxWording{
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
        "volume in the sound settings or select another audio device and restart Quillora.",
    .voiceProcessingUnavailable =
        "Voice processing is unavailable. Select another input or output device in the sound "
        "settings.",
};

}  // namespace nimbel::pulse
