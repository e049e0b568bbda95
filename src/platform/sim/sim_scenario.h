#pragma once

// What the simulated platform of nimbel-capture-sim does, read from the environment variable
// NIMBEL_SIM_SCENARIO: a JSON object, or "@" and the path of a file holding one. Every key is
// optional; a missing key, or one whose value has the wrong type or lies out of range, keeps
// its default, and text that is no JSON object (or a file that cannot be read) gives the
// defaults throughout. Unknown keys are ignored. Nothing is ever reported.
//
//   timeScale                number, 0.01 to 100 (1): how many times faster than real time
//                            the simulated world runs: the capture's timers and clocks, the
//                            permission delay, configuration changes, picker answers, stream
//                            stops, and microphone and system audio
//   permission.granted       bool (true): the answer to the microphone permission request
//   permission.delayMs       number >= 0 (0): how long the user takes to answer
//
// Keys that describe an engine (one engine is made per microphone start and per restart):
//   microphone.format        {sampleFormat: "int16" | "int32" | "float32" | "float64"
//                            ("float32"), sampleRateHz: 0 to 768000 (48000; 0 makes the input
//                            report no usable format), channels: 1 to 8 (2), interleaved:
//                            bool (false)}
//   microphone.signal        {kind: "tone" | "silence" | "wav" ("tone"), frequencyHz (440),
//                            levelDbfs: peak level, -200 to 0 (-12), path: WAV file for
//                            "wav"}; every channel carries it. A WAV file (16/24/32-bit integer
//                            or 32/64-bit float) plays sample for sample, from the start again
//                            at its end, its channel c on microphone channel c (its last channel
//                            on the channels beyond); without its own sampleRateHz the microphone
//                            takes the file's rate. A file that cannot be read keeps the signal
//                            before. The signal goes on where it was across engines.
//   microphone.deliversBuffers
//                            bool (true): false makes the engine run without ever delivering
//   voiceProcessing          "works" | "fails" | "reportsOff" ("works"): enabling it throws
//                            voiceProcessingError, or takes no effect on the input
//   voiceProcessingError     text ("The voice-processing audio unit could not be enabled.")
//   engineStartError         text, or null (null): every start of the engine fails with it
//   configurationChangesAtMs [numbers >= 0] ([]): the engine's devices change this long after
//                            the engine is made, i.e. after its microphone start began
//
//   engines                  [objects] ([]): the Nth object holds engine keys for the Nth
//                            engine only, on top of the top-level ones; later engines follow
//                            the top level. E.g. [{"configurationChangesAtMs": [500]},
//                            {"engineStartError": "The device was removed."}] makes the restart
//                            after a device change fail.
//
// System audio (full captures):
//   picker                   {answer: "select" | "cancel" | "fail" | "none" ("select"), delayMs:
//                            number >= 0 (300), error: text for "fail"}: how the picker answers
//                            each present(), on a platform thread; "none" leaves it open. A list
//                            of such objects answers the Nth present with the Nth, and every
//                            present beyond the list with the last.
//   systemStream.format      as microphone.format (float32, 48000, 2, false); the rate is 1 to
//                            768000
//   systemStream.signal      as microphone.signal, but a 1000 Hz tone at -12 dBFS by default
//   systemStream.deliversBuffers
//                            bool (true): false makes a started stream deliver nothing
//   systemStream.withoutFormatDescription
//                            bool (false): buffers arrive without a format description
//   systemStream.addOutputError, .startError, .resumeError, .stopError
//                            text, or null (null): adding the audio output fails; the first
//                            start of each stream fails; every later start (a resume) fails;
//                            every stop fails
//   systemStream.stopWithErrorAtMs
//                            number >= 0, or null (null): each stream stops on its own this long
//                            after its first start, if it still runs, telling its delegate
//                            systemStream.stopWithError (text, "The stream stopped unexpectedly.")
// A started stream delivers 20 ms buffers in real time (scaled by timeScale) while it runs.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_format.h"
#include "platform/capture_platform.h"
#include "platform/sim/sim_microphone_stream.h"
#include "platform/sim/sim_signal_source.h"

namespace nimbel {

// How one simulated microphone stream (an "engine" in the scenario's words) behaves.
struct SimEngineProfile {
  AudioFormat microphoneFormat{SampleFormat::kFloat32, 48000.0, 2, false};
  SimSignal signal;
  bool deliversBuffers = true;
  SimMicrophoneStream::VoiceProcessing voiceProcessing =
      SimMicrophoneStream::VoiceProcessing::kWorks;
  std::string voiceProcessingError = "The voice-processing audio unit could not be enabled.";
  std::optional<std::string> engineStartError;
  std::vector<std::chrono::nanoseconds> configurationChangesAt;
};

// One answer of the content picker.
struct SimPickerAnswer {
  enum class Kind { kSelect, kCancel, kFail, kNone };
  Kind kind = Kind::kSelect;
  std::chrono::nanoseconds delay = std::chrono::milliseconds(300);
  std::string error = "The content sharing picker could not start.";
};

// How the system-audio streams behave; every stream the same.
struct SimSystemStreamProfile {
  AudioFormat format{SampleFormat::kFloat32, 48000.0, 2, false};
  SimSignal signal{.kind = SimSignal::Kind::kTone,
                   .frequency_hz = 1000.0,
                   .amplitude = 0.25118864315095801,  // -12 dBFS
                   .samples = nullptr};
  bool deliversBuffers = true;
  bool withoutFormatDescription = false;
  std::optional<std::string> addOutputError;
  std::optional<std::string> startError;
  std::optional<std::string> resumeError;
  std::optional<std::string> stopError;
  std::optional<std::chrono::nanoseconds> stopWithErrorAt;
  std::string stopWithError = "The stream stopped unexpectedly.";
};

struct SimScenario {
  double timeScale = 1.0;
  bool permissionGranted = true;
  std::chrono::nanoseconds permissionDelay{0};
  SimEngineProfile engine;                     // every engine not listed in `engines`
  std::vector<SimEngineProfile> firstEngines;  // the first engines, in the order they are made

  // The profile of the engine made `index`-th, from 0.
  const SimEngineProfile& engineProfile(std::size_t index) const {
    return index < firstEngines.size() ? firstEngines[index] : engine;
  }

  std::vector<SimPickerAnswer> pickerAnswers;  // empty: the default answer throughout
  SimSystemStreamProfile systemStream;

  // The answer to the present() made `index`-th, from 0.
  SimPickerAnswer pickerAnswer(std::size_t index) const {
    if (pickerAnswers.empty())
      return SimPickerAnswer{};
    return pickerAnswers[std::min(index, pickerAnswers.size() - 1)];
  }
};

inline constexpr std::string_view kSimScenarioVariable = "NIMBEL_SIM_SCENARIO";

// Any thread. The scenario that `text` describes, as laid out above; never fails.
SimScenario parseSimScenario(std::string_view text);
// Any thread. The scenario named by NIMBEL_SIM_SCENARIO in `environment`: the defaults when it
// is unset, the file's content when it starts with "@".
SimScenario loadSimScenario(const ProcessEnvironment& environment);

}  // namespace nimbel
