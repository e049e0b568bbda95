#include "platform/pulse/pulse_server_model.h"

#include <gtest/gtest.h>

namespace nimbel::pulse {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Outputs 1 ("speakers") and 2 ("micfeed"); inputs: their monitors (10, 11), a hardware
// microphone (12), and filters as each server builds them.
Playback machine() {
  Playback playback;
  playback.outputs = {{1, "speakers", "Speakers", "speakers.monitor", ""},
                      {2, "micfeed", "Feed", "micfeed.monitor", ""}};
  playback.inputs = {{10, "speakers.monitor", 1, "", ""},
                     {11, "micfeed.monitor", 2, "", ""},
                     {12, "alsa_input.usb", kNone, "", ""},
                     // PulseAudio's module-remap-source names what it reads.
                     {20, "remapped", kNone, "micfeed.monitor", ""},
                     // module-echo-cancel over that remap: two filters deep.
                     {21, "echo-cancelled", kNone, "remapped", ""},
                     // PipeWire's loopback: a record stream of the same link group reads 11.
                     {30, "pw-mic", kNone, "", "loopback-1-2"},
                     {31, "pw-echo-cancel", kNone, "", "echo-cancel-7"},
                     // Filters that name each other, which must not loop.
                     {40, "loop-a", kNone, "loop-b", ""},
                     {41, "loop-b", kNone, "loop-a", ""}};
  playback.recordStreams = {{11, "loopback-1-2"}, {12, "echo-cancel-7"}, {10, ""}};
  return playback;
}

TEST(OutputsFeedingMicrophone, AreTheOutputsWhoseMonitorTheDefaultSourceReadsThroughItsFilters) {
  const std::vector<std::pair<std::string, std::set<std::uint32_t>>> cases = {
      {"alsa_input.usb", {}},     // a device: no output feeds it
      {"speakers.monitor", {1}},  // a monitor chosen as the microphone
      {"remapped", {2}},          // PulseAudio: the test rig's microphone
      {"echo-cancelled", {2}},
      {"pw-mic", {2}},         // PipeWire: the same rig
      {"pw-echo-cancel", {}},  // a filter over the hardware microphone
      {"loop-a", {}},
      {"not-there", {}},
      {"", {}},
  };
  for (const auto& [source, expected] : cases) {
    Playback playback = machine();
    playback.defaultSource = source;
    EXPECT_EQ(outputsFeedingMicrophone(playback), expected) << source;
  }
}

// The test rig as the servers show it: "speakers" (1), "micfeed" (2) whose monitor the default
// microphone records, and a "headset" (3) of no group. Each case adds filters (monitors at 14...).
Playback rig() {
  Playback playback;
  playback.defaultSource = "mic";
  playback.outputs = {{1, "speakers", "Speakers", "speakers.monitor", "module 1"},
                      {2, "micfeed", "Feed", "micfeed.monitor", "module 2"},
                      {3, "headset", "Headset", "headset.monitor", ""}};
  playback.inputs = {{10, "speakers.monitor", 1, "", ""},
                     {11, "micfeed.monitor", 2, "", ""},
                     {12, "headset.monitor", 3, "", ""},
                     {20, "mic", kNone, "micfeed.monitor", ""}};
  playback.recordStreams = {{11, "module 3"}};  // the microphone's remap reads micfeed
  return playback;
}

// A stream that `group` plays into output `sink` (a filter's or a loopback's own stream).
PlaybackStream filterStream(std::uint32_t index, std::uint32_t sink, std::string group) {
  PlaybackStream stream;
  stream.index = index;
  stream.sink = sink;
  stream.fromApplication = false;
  stream.group = std::move(group);
  return stream;
}

PlaybackOutput filterOutput(std::uint32_t index, const std::string& name, std::string group) {
  return {index, name, name, name + ".monitor", std::move(group)};
}

TEST(AllSystemAudioOutputs, LeaveOutOutputsAFilterAlreadyPlaysIntoARecordedOne) {
  struct Case {
    const char* what;
    std::vector<PlaybackOutput> outputs;
    std::vector<PlaybackStream> streams;
    std::vector<RecordStream> recordStreams;
    std::set<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"the plain rig: all but the microphone's feed", {}, {}, {}, {1, 3}},
      {"an application's stream on speakers is no filter's",
       {},
       {[] {
         PlaybackStream player;
         player.index = 50;
         player.sink = 1;
         return player;
       }()},
       {},
       {1, 3}},
      {"a PulseAudio combined sink into micfeed and speakers",
       {filterOutput(4, "both", "module 4")},
       {filterStream(40, 2, "module 4"), filterStream(41, 1, "module 4")},
       {},
       {1, 3}},
      {"a PipeWire combine stream into all three",
       {filterOutput(4, "both", "combine-sink-9-3")},
       {filterStream(40, 1, "combine-sink-9-3"), filterStream(41, 2, "combine-sink-9-3"),
        filterStream(42, 3, "combine-sink-9-3")},
       {},
       {1, 3}},
      {"an echo-cancel sink over speakers, its source over the microphone",
       {filterOutput(5, "ec_sink", "module 5")},
       {filterStream(50, 1, "module 5")},
       {{20, "module 5"}},
       {1, 3}},
      {"an equaliser over that echo-cancel sink: two filters deep",
       {filterOutput(5, "ec_sink", "echo-cancel-9-5"), filterOutput(6, "eq", "filter-chain-9-6")},
       {filterStream(50, 1, "echo-cancel-9-5"), filterStream(60, 5, "filter-chain-9-6")},
       {},
       {1, 3}},
      {"a null sink looped into the headset",
       {filterOutput(7, "virt", "module 7")},
       {filterStream(70, 3, "module 8")},
       {{17, "module 8"}},
       {1, 3}},
      {"a combined sink into the microphone's feed alone is kept",
       {filterOutput(4, "both", "module 4")},
       {filterStream(40, 2, "module 4")},
       {},
       {1, 3, 4}},
      {"speakers looped into the headset and back: a ring keeps both",
       {},
       {filterStream(80, 3, "loopback-9-8"), filterStream(81, 1, "loopback-9-9")},
       {{10, "loopback-9-8"}, {12, "loopback-9-9"}},
       {1, 3}},
      {"speakers looped into the headset",
       {},
       {filterStream(80, 3, "loopback-9-8")},
       {{10, "loopback-9-8"}},
       {3}},
  };
  for (const auto& each : cases) {
    Playback playback = rig();
    playback.outputs.insert(playback.outputs.end(), each.outputs.begin(), each.outputs.end());
    for (const auto& output : each.outputs) {
      playback.inputs.push_back({output.index + 10, output.monitorSource, output.index, "", ""});
    }
    playback.streams = each.streams;
    playback.recordStreams.insert(playback.recordStreams.end(), each.recordStreams.begin(),
                                  each.recordStreams.end());
    EXPECT_EQ(allSystemAudioOutputs(playback), each.expected) << each.what;
  }
}

}  // namespace
}  // namespace nimbel::pulse
