#include "platform/pulse/pulse_server_model.h"

#include <gtest/gtest.h>

namespace nimbel::pulse {
namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Outputs 1 ("speakers") and 2 ("micfeed"); inputs: their monitors (10, 11), a hardware
// microphone (12), and filters as each server builds them.
Playback machine() {
  Playback playback;
  playback.outputs = {{1, "speakers", "Speakers", "speakers.monitor"},
                      {2, "micfeed", "Feed", "micfeed.monitor"}};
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

}  // namespace
}  // namespace nimbel::pulse
