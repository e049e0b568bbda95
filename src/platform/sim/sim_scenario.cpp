/*
 * Turns the scenario's JSON text into a SimScenario by starting from a default-constructed one and
 * overwriting only the fields whose keys hold usable values. Small readers return nothing for a
 * missing, mistyped or out-of-range member, so a caller's `if` simply skips it and the default or
 * inherited value stays. The apply functions change a profile in place, which lets the same engine
 * code fill the shared engine profile first and then a copy of it for each listed engine. No state
 * is kept between calls.
 */
#include "platform/sim/sim_scenario.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace nimbel {

namespace {

using nlohmann::json;

// Larger files are not read.
constexpr std::uintmax_t kMaxScenarioBytes = std::uintmax_t{1} << 20;
constexpr std::uintmax_t kMaxWavBytes = std::uintmax_t{256} << 20;
constexpr double kMaxDelay_ms = 86'400'000.0;  // a day
constexpr std::size_t kMaxListedEngines = 1000;
constexpr std::size_t kMaxListedAnswers = 1000;

// Gives the whole content or nothing. The size is checked before the file is opened, so an
// oversized file costs no memory.
std::optional<std::string> readFile(const std::string& path, std::uintmax_t maxBytes) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > maxBytes)
    return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file)
    return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad())
    return std::nullopt;
  return content;
}

// The member `key` of `object`, or null when it has none.
const json* member(const json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Both bounds are inclusive, and a value outside them is dropped, not clamped: a timeScale of 200
// leaves the scale at 1 and does not make it 100.
std::optional<double> number(const json& object, const char* key, double min, double max) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number())
    return std::nullopt;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < min || number > max)
    return std::nullopt;
  return number;
}

// Strict about the type: 0, 1 and "true" are not booleans and count as missing.
std::optional<bool> boolean(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_boolean())
    return std::nullopt;
  return value->get<bool>();
}

std::optional<std::string> text(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// The result points into `parent` and lives only as long as it does. A null or an array counts as
// missing.
const json* object(const json& parent, const char* key) {
  const json* value = member(parent, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Fractions survive down to the nanosecond: 0.5 ms becomes 500,000 ns. Callers keep `ms` within
// kMaxDelay_ms, whose 8.64e13 ns fit easily in 64 bits.
std::chrono::nanoseconds fromMilliseconds(double ms) {
  return std::chrono::nanoseconds(std::llround(ms * 1e6));
}

// Each key stands alone, so one bad value does not spoil the others, and an unknown sample format
// name matches nothing. `minRate_hz` is 0 for microphones, where a zero rate is a meaningful
// setting, and 1 for system audio.
void applyFormat(const json& format, double minRate_hz, AudioFormat& into) {
  if (const auto name = text(format, "sampleFormat")) {
    if (*name == "int16")
      into.sampleFormat = SampleFormat::kInt16;
    if (*name == "int32")
      into.sampleFormat = SampleFormat::kInt32;
    if (*name == "float32")
      into.sampleFormat = SampleFormat::kFloat32;
    if (*name == "float64")
      into.sampleFormat = SampleFormat::kFloat64;
  }
  if (const auto rate = number(format, "sampleRateHz", minRate_hz, 768000))
    into.sampleRateHz = *rate;
  // A fractional count is refused, not rounded: 2.0 is taken, 2.5 leaves the count as it was.
  if (const auto channels = number(format, "channels", 1, 8);
      channels && *channels == std::floor(*channels)) {
    into.channelCount = static_cast<std::uint32_t>(*channels);
  }
  if (const auto interleaved = boolean(format, "interleaved"))
    into.interleaved = *interleaved;
}

// Applies a "signal" object to `into`; a WAV that cannot be had leaves it as it was. A WAV
// lends `rate` its own rate unless `format` names one.
void applySignal(const json& signal, const json* format, SimSignal& into, AudioFormat& rate) {
  // Work on a copy, so that a return further down also discards the kind, frequency and level read
  // before it.
  SimSignal next = into;
  if (const auto kind = text(signal, "kind")) {
    if (*kind == "tone")
      next.kind = SimSignal::Kind::kTone;
    if (*kind == "silence")
      next.kind = SimSignal::Kind::kSilence;
    if (*kind == "wav")
      next.kind = SimSignal::Kind::kSamples;
  }
  // The range check admits its lower bound, so zero has to be ruled out separately.
  if (const auto frequency = number(signal, "frequencyHz", 0, 1e6); frequency && *frequency > 0) {
    next.frequency_hz = *frequency;
  }
  // Decibels to linear peak: 0 gives 1.0, -20 gives 0.1.
  if (const auto level = number(signal, "levelDbfs", -200, 0)) {
    next.amplitude = std::pow(10.0, *level / 20.0);
  }
  // An engine that switches an inherited WAV to a tone or silence lets go of the samples.
  if (next.kind != SimSignal::Kind::kSamples) {
    next.samples.reset();
  } else if (const auto path = text(signal, "path")) {
    const auto bytes = readFile(*path, kMaxWavBytes);
    auto audio = bytes ? decodeWav(*bytes) : std::nullopt;
    if (!audio)
      return;
    next.samples = std::make_shared<const SampledAudio>(std::move(*audio));
    // With no rate named beside this signal, the file's rate also replaces one inherited from the
    // top level. A named rate that is no number or lies above 768000 counts as not named.
    if ((format == nullptr || number(*format, "sampleRateHz", 0, 768000) == std::nullopt) &&
        next.samples->sampleRate_hz <= 768000) {
      rate.sampleRateHz = next.samples->sampleRate_hz;
    }
  }
  // Kind "wav" without a path is fine when samples were inherited; without them the change is
  // dropped, because rendering this kind needs samples.
  if (next.kind == SimSignal::Kind::kSamples && !next.samples)
    return;
  into = std::move(next);
}

// Text, or null for none; any other value leaves `into` as it was.
void applyOptionalText(const json& object, const char* key, std::optional<std::string>& into) {
  if (const json* value = member(object, key)) {
    if (value->is_null())
      into.reset();
    if (value->is_string())
      into = value->get<std::string>();
  }
}

// An entry that is no object still yields the default answer, so the entries after it in a list
// keep their places.
SimPickerAnswer pickerAnswer(const json& keys) {
  SimPickerAnswer answer;
  if (!keys.is_object())
    return answer;
  if (const auto kind = text(keys, "answer")) {
    if (*kind == "select")
      answer.kind = SimPickerAnswer::Kind::kSelect;
    if (*kind == "cancel")
      answer.kind = SimPickerAnswer::Kind::kCancel;
    if (*kind == "fail")
      answer.kind = SimPickerAnswer::Kind::kFail;
    if (*kind == "none")
      answer.kind = SimPickerAnswer::Kind::kNone;
  }
  if (const auto delay = number(keys, "delayMs", 0, kMaxDelay_ms))
    answer.delay = fromMilliseconds(*delay);
  if (const auto error = text(keys, "error"))
    answer.error = *error;
  return answer;
}

void applySystemStream(const json& keys, SimSystemStreamProfile& profile) {
  const json* format = object(keys, "format");
  if (format != nullptr)
    applyFormat(*format, 1, profile.format);
  if (const json* signal = object(keys, "signal"))
    applySignal(*signal, format, profile.signal, profile.format);
  if (const auto delivers = boolean(keys, "deliversBuffers"))
    profile.deliversBuffers = *delivers;
  if (const auto without = boolean(keys, "withoutFormatDescription"))
    profile.withoutFormatDescription = *without;
  applyOptionalText(keys, "addOutputError", profile.addOutputError);
  applyOptionalText(keys, "startError", profile.startError);
  applyOptionalText(keys, "resumeError", profile.resumeError);
  applyOptionalText(keys, "stopError", profile.stopError);
  // Null cancels the stop, a number in range sets it, and anything else passes both tests by.
  if (const json* at = member(keys, "stopWithErrorAtMs")) {
    if (at->is_null())
      profile.stopWithErrorAt.reset();
    if (const auto ms = number(keys, "stopWithErrorAtMs", 0, kMaxDelay_ms))
      profile.stopWithErrorAt = fromMilliseconds(*ms);
  }
  if (const auto description = text(keys, "stopWithError"))
    profile.stopWithError = *description;
}

// Runs on the top-level keys first and then on each listed engine's copy, so an absent key means
// "keep what was inherited".
void applyEngine(const json& keys, SimEngineProfile& profile) {
  if (const json* microphone = object(keys, "microphone")) {
    const json* format = object(*microphone, "format");
    if (format != nullptr)
      applyFormat(*format, 0, profile.microphoneFormat);
    if (const json* signal = object(*microphone, "signal"))
      applySignal(*signal, format, profile.signal, profile.microphoneFormat);
    if (const auto delivers = boolean(*microphone, "deliversBuffers")) {
      profile.deliversBuffers = *delivers;
    }
  }
  if (const auto outcome = text(keys, "voiceProcessing")) {
    using VoiceProcessing = SimMicrophoneStream::VoiceProcessing;
    if (*outcome == "works")
      profile.voiceProcessing = VoiceProcessing::kWorks;
    if (*outcome == "fails")
      profile.voiceProcessing = VoiceProcessing::kFails;
    if (*outcome == "reportsOff")
      profile.voiceProcessing = VoiceProcessing::kReportsOff;
  }
  if (const auto error = text(keys, "voiceProcessingError"))
    profile.voiceProcessingError = *error;
  applyOptionalText(keys, "engineStartError", profile.engineStartError);
  // The list is taken whole or not at all, and it replaces the inherited one: an empty list
  // removes the top-level changes. A bad entry returns from the function, which skips nothing else
  // only because this is the last key handled.
  if (const json* changes = member(keys, "configurationChangesAtMs");
      changes != nullptr && changes->is_array()) {
    std::vector<std::chrono::nanoseconds> at;
    for (const json& ms : *changes) {
      if (!ms.is_number())
        return;
      const double value = ms.get<double>();
      if (!(value >= 0 && value <= kMaxDelay_ms))
        return;
      at.push_back(fromMilliseconds(value));
    }
    profile.configurationChangesAt = std::move(at);
  }
}

}  // namespace

SimScenario parseSimScenario(std::string_view text) {
  SimScenario scenario;
  // Malformed text yields a discarded value instead of an exception, and that value fails the
  // object test below.
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object())
    return scenario;

  if (const auto scale = number(root, "timeScale", 0.01, 100))
    scenario.timeScale = *scale;
  if (const json* permission = object(root, "permission")) {
    if (const auto granted = boolean(*permission, "granted")) {
      scenario.permissionGranted = *granted;
    }
    if (const auto delay = number(*permission, "delayMs", 0, kMaxDelay_ms)) {
      scenario.permissionDelay = fromMilliseconds(*delay);
    }
  }
  // Must come before the list, whose entries start as copies of this profile.
  applyEngine(root, scenario.engine);
  if (const json* engines = member(root, "engines"); engines != nullptr && engines->is_array()) {
    for (const json& keys : *engines) {
      if (scenario.firstEngines.size() == kMaxListedEngines)
        break;
      SimEngineProfile profile = scenario.engine;
      // An entry that is no object still takes its place with the top-level profile: in [null,
      // {"engineStartError": "x"}] only the second engine fails.
      if (keys.is_object())
        applyEngine(keys, profile);
      scenario.firstEngines.push_back(std::move(profile));
    }
  }
  if (const json* picker = member(root, "picker")) {
    // A single object becomes a list of one, and since the last answer repeats, it serves every
    // present().
    if (picker->is_object())
      scenario.pickerAnswers.push_back(pickerAnswer(*picker));
    if (picker->is_array()) {
      for (const json& keys : *picker) {
        if (scenario.pickerAnswers.size() == kMaxListedAnswers)
          break;
        scenario.pickerAnswers.push_back(pickerAnswer(keys));
      }
    }
  }
  if (const json* stream = object(root, "systemStream"))
    applySystemStream(*stream, scenario.systemStream);
  return scenario;
}

SimScenario loadSimScenario(const ProcessEnvironment& environment) {
  const auto value = environment.value(kSimScenarioVariable);
  if (!value)
    return SimScenario{};
  // No JSON object can start with "@", so the mark is unambiguous. The file's content goes
  // straight to the parser, so a file cannot name another file.
  if (value->starts_with('@')) {
    const auto content = readFile(value->substr(1), kMaxScenarioBytes);
    return content ? parseSimScenario(*content) : SimScenario{};
  }
  return parseSimScenario(*value);
}

}  // namespace nimbel
