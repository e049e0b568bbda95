#include "platform/pulse/pulse_server_model.h"

#include <algorithm>
#include <vector>

namespace nimbel::pulse {

std::set<std::uint32_t> outputsFeedingMicrophone(const Playback& playback) {
  std::set<std::uint32_t> feeding;
  std::set<std::string> seen;
  std::vector<std::string> pending{playback.defaultSource};
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || !seen.insert(name).second) {
      continue;
    }
    const auto input = std::find_if(playback.inputs.begin(), playback.inputs.end(),
                                    [&](const RecordingInput& each) { return each.name == name; });
    if (input == playback.inputs.end()) {
      continue;
    }
    if (input->monitorOf != 0xFFFFFFFFu) {
      feeding.insert(input->monitorOf);
    }
    pending.push_back(input->masterDevice);
    if (input->linkGroup.empty()) {
      continue;
    }
    for (const auto& stream : playback.recordStreams) {
      if (stream.linkGroup != input->linkGroup) {
        continue;
      }
      for (const auto& read : playback.inputs) {
        if (read.index == stream.input) {
          pending.push_back(read.name);
        }
      }
    }
  }
  return feeding;
}

}  // namespace nimbel::pulse
