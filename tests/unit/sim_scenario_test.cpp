/*
 * Checks how JSON text becomes a simulation scenario, and that a bad part costs only itself.
 * parseSimScenario() starts from defaults and replaces what it can read, so unusable text gives a
 * full default scenario rather than an error. Engine settings at the top level act as the base for
 * listed engines, while picker answers are looked up by the number of the present. The file tests
 * write real files, for WAV signals and for scenarios named through an environment variable, and
 * remove them afterwards.
 */
#include "platform/sim/sim_scenario.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/sim/sim_capture_devices.h"

namespace nimbel {
namespace {

using namespace std::chrono_literals;
using VoiceProcessing = SimMicrophoneStream::VoiceProcessing;

// System streams share this default too, although the name speaks of the microphone.
const AudioFormat kDefaultMicrophone{SampleFormat::kFloat32, 48000, 2, false};

// Also used after a failed WAV load, to show that the engine is untouched by it.
void expectDefaultEngine(const SimEngineProfile& engine) {
  EXPECT_EQ(engine.microphoneFormat, kDefaultMicrophone);
  EXPECT_EQ(engine.signal.kind, SimSignal::Kind::kTone);
  EXPECT_EQ(engine.signal.frequency_hz, 440);
  // Turns the amplitude back into decibels of full scale: -12 dB is 10^(-12/20), about 0.251. The
  // tolerance allows for rounding in the logarithm.
  EXPECT_NEAR(20 * std::log10(engine.signal.amplitude), -12, 1e-9);
  EXPECT_TRUE(engine.deliversBuffers);
  EXPECT_EQ(engine.voiceProcessing, VoiceProcessing::kWorks);
  EXPECT_FALSE(engine.engineStartError.has_value());
  EXPECT_TRUE(engine.configurationChangesAt.empty());
}

void expectDefaults(const SimScenario& scenario) {
  EXPECT_EQ(scenario.timeScale, 1.0);
  EXPECT_TRUE(scenario.permissionGranted);
  EXPECT_EQ(scenario.permissionDelay, 0ns);
  expectDefaultEngine(scenario.engine);
  EXPECT_TRUE(scenario.firstEngines.empty());
}

TEST(SimScenario, TextThatIsNoObjectGivesTheDefaults) {
  // The cases range from empty text, broken JSON and invalid UTF-8 to valid JSON of the wrong
  // type. The empty object and the one whose microphone is an array are objects, but hold nothing
  // usable.
  for (const char* text : {"", "   ", "not json", "[1,2]", "42", "null", "{\"timeScale\":", "{}",
                           "{\"microphone\":[]}", "\xff\xfe{}"}) {
    // Names the text in a failure message, since the checks sit in a shared helper and would
    // otherwise not tell which case failed.
    SCOPED_TRACE(text);
    expectDefaults(parseSimScenario(text));
  }
}

TEST(SimScenario, ReadsEveryKey) {
  // The values differ from the defaults, so a key that was skipped would show up as a failed
  // check.
  const SimScenario scenario = parseSimScenario(R"({
    "timeScale": 8,
    "permission": {"granted": false, "delayMs": 250},
    "microphone": {
      "format": {"sampleFormat": "int32", "sampleRateHz": 44100, "channels": 6, "interleaved": true},
      "signal": {"kind": "silence", "frequencyHz": 1000, "levelDbfs": -6},
      "deliversBuffers": false
    },
    "voiceProcessing": "fails",
    "voiceProcessingError": "No canceller.",
    "engineStartError": "Busy.",
    "configurationChangesAtMs": [100, 2500.5]
  })");
  EXPECT_EQ(scenario.timeScale, 8);
  EXPECT_FALSE(scenario.permissionGranted);
  EXPECT_EQ(scenario.permissionDelay, 250ms);
  const SimEngineProfile& engine = scenario.engine;
  EXPECT_EQ(engine.microphoneFormat, (AudioFormat{SampleFormat::kInt32, 44100, 6, true}));
  EXPECT_EQ(engine.signal.kind, SimSignal::Kind::kSilence);
  EXPECT_EQ(engine.signal.frequency_hz, 1000);
  // The level is given in decibels but kept as a linear factor: 10^(-6/20) = 0.501187.
  EXPECT_NEAR(engine.signal.amplitude, 0.501187, 1e-6);
  EXPECT_FALSE(engine.deliversBuffers);
  EXPECT_EQ(engine.voiceProcessing, VoiceProcessing::kFails);
  EXPECT_EQ(engine.voiceProcessingError, "No canceller.");
  EXPECT_EQ(engine.engineStartError, "Busy.");
  // Fractions of a millisecond survive: 2500.5 ms becomes 2,500,500 microseconds.
  EXPECT_EQ(engine.configurationChangesAt,
            (std::vector<std::chrono::nanoseconds>{100ms, 2500500us}));
  // The remaining outcome needs its own text, as one scenario holds a single top-level value.
  EXPECT_EQ(parseSimScenario(R"({"voiceProcessing":"reportsOff"})").engine.voiceProcessing,
            VoiceProcessing::kReportsOff);
}

TEST(SimScenario, ABadValueKeepsItsDefaultAndSpoilsNothingElse) {
  // Mixes wrong types, such as a string for granted, with numbers out of range, such as a negative
  // delay or 2.5 channels. They share one text to show that one bad value does not stop the
  // reading of the others.
  const SimScenario scenario = parseSimScenario(R"({
    "timeScale": 0,
    "permission": {"granted": "no", "delayMs": -1},
    "microphone": {
      "format": {"sampleFormat": "int8", "sampleRateHz": -48000, "channels": 2.5, "interleaved": true},
      "signal": {"kind": "noise", "frequencyHz": 0, "levelDbfs": 3},
      "deliversBuffers": 0
    },
    "voiceProcessing": "sometimes",
    "engineStartError": 5,
    "configurationChangesAtMs": [100, "soon"],
    "engines": "all"
  })");
  EXPECT_EQ(scenario.timeScale, 1.0);
  EXPECT_TRUE(scenario.permissionGranted);
  EXPECT_EQ(scenario.permissionDelay, 0ns);
  // A fresh profile supplies the defaults to compare with, so only the difference has to be
  // written down.
  SimEngineProfile expected;
  expected.microphoneFormat.interleaved = true;  // the one good value
  EXPECT_EQ(scenario.engine.microphoneFormat, expected.microphoneFormat);
  EXPECT_EQ(scenario.engine.signal.kind, SimSignal::Kind::kTone);
  EXPECT_EQ(scenario.engine.signal.frequency_hz, 440);
  EXPECT_EQ(scenario.engine.signal.amplitude, expected.signal.amplitude);
  EXPECT_TRUE(scenario.engine.deliversBuffers);
  EXPECT_EQ(scenario.engine.voiceProcessing, VoiceProcessing::kWorks);
  EXPECT_FALSE(scenario.engine.engineStartError.has_value());
  // One bad entry drops the whole list: the valid 100 beside "soon" is not kept.
  EXPECT_TRUE(scenario.engine.configurationChangesAt.empty());
  // A string in place of the list counts as no list.
  EXPECT_TRUE(scenario.firstEngines.empty());
}

TEST(SimScenario, ListedEnginesOverrideTheTopLevelOneByOne) {
  // The first entry adds to the base, the second clears a value of it, and the third is no object
  // at all.
  const SimScenario scenario = parseSimScenario(R"({
    "engineStartError": "Busy.",
    "microphone": {"format": {"sampleRateHz": 16000}},
    "engines": [
      {"configurationChangesAtMs": [500], "microphone": {"format": {"channels": 1}}},
      {"engineStartError": null},
      7
    ]
  })");
  // The entry 7 still takes a place in the list, so the entries after such a one would keep their
  // index.
  ASSERT_EQ(scenario.firstEngines.size(), 3u);
  const SimEngineProfile& first = scenario.engineProfile(0);
  // Merging goes key by key, even inside format: the rate of 16000 comes from the top level, the
  // single channel from the entry, and the rest from the defaults.
  EXPECT_EQ(first.microphoneFormat, (AudioFormat{SampleFormat::kFloat32, 16000, 1, false}));
  EXPECT_EQ(first.engineStartError, "Busy.");
  EXPECT_EQ(first.configurationChangesAt, (std::vector<std::chrono::nanoseconds>{500ms}));
  // An explicit null removes the inherited error, whereas leaving the key out, as the first entry
  // does, inherits it.
  EXPECT_FALSE(scenario.engineProfile(1).engineStartError.has_value());
  // The times set by the first entry do not leak into the second.
  EXPECT_TRUE(scenario.engineProfile(1).configurationChangesAt.empty());
  // A listed non-object and every engine past the list follow the top level.
  for (const std::size_t index : {2, 3, 40}) {
    EXPECT_EQ(scenario.engineProfile(index).engineStartError, "Busy.");
    // Two channels, not one: these profiles come from the top level and not from the entry before
    // them.
    EXPECT_EQ(scenario.engineProfile(index).microphoneFormat.channelCount, 2u);
  }
}

TEST(SimScenario, SystemAudioDefaultsAndKeys) {
  const SimScenario defaults = parseSimScenario("{}");
  // With no picker key, any index gives the default answer; 5 is arbitrary.
  const SimPickerAnswer answer = defaults.pickerAnswer(5);
  EXPECT_EQ(answer.kind, SimPickerAnswer::Kind::kSelect);
  EXPECT_EQ(answer.delay, 300ms);
  const SimSystemStreamProfile& stream = defaults.systemStream;
  EXPECT_EQ(stream.format, kDefaultMicrophone);
  EXPECT_EQ(stream.signal.kind, SimSignal::Kind::kTone);
  EXPECT_EQ(stream.signal.frequency_hz, 1000);
  EXPECT_NEAR(20 * std::log10(stream.signal.amplitude), -12, 1e-9);
  EXPECT_TRUE(stream.deliversBuffers);
  EXPECT_FALSE(stream.withoutFormatDescription);
  // Any error that is set makes the whole expression true, so this one check covers the five
  // optionals.
  EXPECT_FALSE(stream.startError || stream.resumeError || stream.stopError ||
               stream.addOutputError || stream.stopWithErrorAt);

  const SimScenario scenario = parseSimScenario(R"({
    "picker": [{"answer": "cancel", "delayMs": 20}, {"answer": "fail", "error": "No picker."},
               "select", {"answer": "none", "delayMs": -1}],
    "systemStream": {
      "format": {"sampleFormat": "int16", "sampleRateHz": 0, "channels": 1},
      "signal": {"frequencyHz": 250, "levelDbfs": -6},
      "deliversBuffers": false, "withoutFormatDescription": true,
      "addOutputError": "No output.", "startError": "The user declined TCCs.",
      "resumeError": "Gone.", "stopError": 3, "stopWithErrorAtMs": 1500,
      "stopWithError": "Display removed."
    }
  })");
  EXPECT_EQ(scenario.pickerAnswer(0).kind, SimPickerAnswer::Kind::kCancel);
  EXPECT_EQ(scenario.pickerAnswer(0).delay, 20ms);
  EXPECT_EQ(scenario.pickerAnswer(1).kind, SimPickerAnswer::Kind::kFail);
  EXPECT_EQ(scenario.pickerAnswer(1).error, "No picker.");
  // The kind is the default one and would be the same for any other bare string; the text "select"
  // is not read as an answer.
  EXPECT_EQ(scenario.pickerAnswer(2).kind, SimPickerAnswer::Kind::kSelect);  // not an object
  // The last answer holds for every later present; its bad delay keeps the default.
  for (const std::size_t index : {3, 9}) {
    EXPECT_EQ(scenario.pickerAnswer(index).kind, SimPickerAnswer::Kind::kNone);
    EXPECT_EQ(scenario.pickerAnswer(index).delay, 300ms);
  }
  const SimSystemStreamProfile& read = scenario.systemStream;
  // The rate of 0 is refused and stays at 48000, while the sample type and channel count beside it
  // are taken.
  EXPECT_EQ(read.format, (AudioFormat{SampleFormat::kInt16, 48000, 1, false}))
      << "a stream has a rate";
  EXPECT_EQ(read.signal.frequency_hz, 250);
  EXPECT_NEAR(read.signal.amplitude, 0.501187, 1e-6);
  EXPECT_FALSE(read.deliversBuffers);
  EXPECT_TRUE(read.withoutFormatDescription);
  EXPECT_EQ(read.addOutputError, "No output.");
  EXPECT_EQ(read.startError, "The user declined TCCs.");
  EXPECT_EQ(read.resumeError, "Gone.");
  // The number 3 is no message, so the error stays unset.
  EXPECT_FALSE(read.stopError.has_value());
  EXPECT_EQ(read.stopWithErrorAt, 1500ms);
  EXPECT_EQ(read.stopWithError, "Display removed.");
  // A single object instead of a list answers for any present, here the one with index 7.
  EXPECT_EQ(parseSimScenario(R"({"picker": {"answer": "fail"}})").pickerAnswer(7).kind,
            SimPickerAnswer::Kind::kFail);
}

// Gives tests files with known content and deletes them after each test, also when a check has
// failed.
class SimScenarioFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + "sim_scenario_test_" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps the WAV bytes unchanged on platforms that translate
    // line ends.
    std::ofstream(path, std::ios::binary) << content;
    written_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const auto& path : written_)
      std::remove(path.c_str());
  }

 private:
  std::vector<std::string> written_;
};

TEST_F(SimScenarioFiles, AWavSignalIsLoadedAndLendsTheMicrophoneItsRate) {
  // 16-bit mono at 22050 Hz: two frames.
  const std::string wav =
      write("tone.wav", std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0"
                                    "\x44\xac\0\0\x02\0\x10\0data\x04\0\0\0\x00\x40\x00\xc0",
                                    48));
  const std::string signal = R"({"kind":"wav","path":")" + wav + R"("})";
  const SimScenario own = parseSimScenario(R"({"microphone":{"signal":)" + signal + "}}");
  ASSERT_EQ(own.engine.signal.kind, SimSignal::Kind::kSamples);
  ASSERT_NE(own.engine.signal.samples, nullptr);
  // The samples are little-endian: bytes 00 40 are 16384, and 16384 / 32768 = 0.5; bytes 00 C0 are
  // -16384, which gives -0.5.
  EXPECT_EQ(own.engine.signal.samples->channels, (std::vector<std::vector<float>>{{0.5f, -0.5f}}));
  // No rate was given in the scenario, so the file's own rate replaces the default of 48000.
  EXPECT_EQ(own.engine.microphoneFormat.sampleRateHz, 22050);

  const SimScenario given = parseSimScenario(
      R"({"microphone":{"format":{"sampleRateHz":48000},"signal":)" + signal + "}}");
  EXPECT_EQ(given.engine.signal.kind, SimSignal::Kind::kSamples);
  // A rate written in the scenario wins over the file's 22050, even though it equals the default.
  EXPECT_EQ(given.engine.microphoneFormat.sampleRateHz, 48000);

  // A file that is missing or no WAV leaves the signal and rate as they were.
  const std::string notWav = write("not.wav", "hello");
  // The first path opens but holds no WAV data; the second names a file that was not written.
  for (const std::string& path : {notWav, wav + ".missing"}) {
    const SimScenario bad =
        parseSimScenario(R"({"microphone":{"signal":{"kind":"wav","path":")" + path + R"("}}})");
    expectDefaultEngine(bad.engine);
  }
}

TEST_F(SimScenarioFiles, TheVariableHoldsTheScenarioOrNamesItsFile) {
  SimProcessEnvironment environment;
  // With the variable unset, loading gives the same result as an empty object.
  expectDefaults(loadSimScenario(environment));

  environment.set("NIMBEL_SIM_SCENARIO", R"({"timeScale":4})");
  EXPECT_EQ(loadSimScenario(environment).timeScale, 4);

  // "@" is put in front by append: GCC 12 at -O3 warns falsely (-Wrestrict) on "@" + string.
  environment.set("NIMBEL_SIM_SCENARIO",
                  std::string("@").append(write("scenario.json", R"({"timeScale":2})")));
  // The text after the @ is taken as a path and the scenario is read from that file.
  EXPECT_EQ(loadSimScenario(environment).timeScale, 2);

  environment.set("NIMBEL_SIM_SCENARIO",
                  std::string("@").append(::testing::TempDir()).append("no-such-scenario.json"));
  // A named file that cannot be read falls back to the defaults and raises no error.
  expectDefaults(loadSimScenario(environment));
}

}  // namespace
}  // namespace nimbel
