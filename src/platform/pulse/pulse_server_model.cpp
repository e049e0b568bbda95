/*
 * Decides from a Playback snapshot which outputs to record so that system audio is captured
 * without the microphone's own sound and without the same sound twice. One walk goes back from the
 * default source to the outputs whose monitors feed it, and those are excluded. Another follows
 * filters from output to output, and an output whose sound arrives at a further candidate is
 * dropped. Both walks remember what they have visited, so loops in the server's routing end.
 * Everything is computed from the snapshot, without asking the server.
 */
#include "platform/pulse/pulse_server_model.h"

#include <algorithm>
#include <map>
#include <vector>

namespace nimbel::pulse {

// Works through a list of input names, starting at the default source; each input found may add
// its master device and the inputs its filter reads.
std::set<std::uint32_t> outputsFeedingMicrophone(const Playback& playback) {
  std::set<std::uint32_t> feeding;
  std::set<std::string> seen;
  std::vector<std::string> pending{playback.defaultSource};
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    // Empty names come from inputs without a master device. A name seen before is skipped, which
    // ends the walk when inputs refer to each other.
    if (name.empty() || !seen.insert(name).second) {
      continue;
    }
    const auto input = std::find_if(playback.inputs.begin(), playback.inputs.end(),
                                    [&](const RecordingInput& each) { return each.name == name; });
    if (input == playback.inputs.end()) {
      continue;
    }
    // This value marks an input that is no monitor; any other is the index of the output being
    // monitored.
    if (input->monitorOf != 0xFFFFFFFFu) {
      feeding.insert(input->monitorOf);
    }
    pending.push_back(input->masterDevice);
    if (input->linkGroup.empty()) {
      continue;
    }
    // A filter's input and its record streams share a link group. If the default source has group
    // "g" and a record stream of "g" reads the monitor of output 5, that monitor is queued and
    // output 5 ends up in the result.
    for (const auto& stream : playback.recordStreams) {
      if (stream.group != input->linkGroup) {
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

namespace {

// Which outputs each output's playback is carried into by a filter: the playback streams of the
// group that owns the output, or that reads its monitor.
std::map<std::uint32_t, std::set<std::uint32_t>> outputsPlayedInto(const Playback& playback) {
  // For each group, the outputs whose sound it takes in: those it owns and those whose monitor it
  // reads.
  std::map<std::string, std::set<std::uint32_t>> readsByGroup;
  for (const auto& output : playback.outputs) {
    if (!output.group.empty()) {
      readsByGroup[output.group].insert(output.index);
    }
  }
  for (const auto& stream : playback.recordStreams) {
    const auto input =
        std::find_if(playback.inputs.begin(), playback.inputs.end(),
                     [&](const RecordingInput& each) { return each.index == stream.input; });
    if (!stream.group.empty() && input != playback.inputs.end() &&
        input->monitorOf != 0xFFFFFFFFu) {
      readsByGroup[stream.group].insert(input->monitorOf);
    }
  }
  std::map<std::uint32_t, std::set<std::uint32_t>> playedInto;
  for (const auto& stream : playback.streams) {
    const auto reads = readsByGroup.find(stream.group);
    if (stream.group.empty() || reads == readsByGroup.end()) {
      continue;
    }
    for (const std::uint32_t output : reads->second) {
      // A group playing back into the output it reads would give an edge to itself, which says
      // nothing about sound moving on.
      if (output != stream.sink) {
        playedInto[output].insert(stream.sink);
      }
    }
  }
  return playedInto;
}

// `from` is not put in the result at the start; it appears there only when a ring leads back to
// it.
std::set<std::uint32_t> outputsReachedFrom(
    const std::map<std::uint32_t, std::set<std::uint32_t>>& edges, std::uint32_t from) {
  std::set<std::uint32_t> reached;
  std::vector<std::uint32_t> pending{from};
  while (!pending.empty()) {
    const std::uint32_t at = pending.back();
    pending.pop_back();
    const auto next = edges.find(at);
    if (next == edges.end()) {
      continue;
    }
    for (const std::uint32_t each : next->second) {
      if (reached.insert(each).second) {
        pending.push_back(each);
      }
    }
  }
  return reached;
}

}  // namespace

std::set<std::uint32_t> allSystemAudioOutputs(const Playback& playback) {
  const auto microphoneFeeds = outputsFeedingMicrophone(playback);
  std::set<std::uint32_t> candidates;
  for (const auto& output : playback.outputs) {
    if (!output.monitorSource.empty() && !microphoneFeeds.contains(output.index)) {
      candidates.insert(output.index);
    }
  }
  // Built over all outputs, not just candidates, so a path through an excluded output still
  // counts.
  const auto playedInto = outputsPlayedInto(playback);
  std::map<std::uint32_t, std::set<std::uint32_t>> reaches;
  for (const std::uint32_t output : candidates) {
    reaches[output] = outputsReachedFrom(playedInto, output);
  }
  std::set<std::uint32_t> recorded;
  for (const std::uint32_t output : candidates) {
    // Left out when its sound reaches a recorded output further on; one that plays back into
    // it is no further on (a ring).
    const bool reachesFurther =
        std::any_of(reaches[output].begin(), reaches[output].end(), [&](std::uint32_t target) {
          // With 1 played into 2 and 2 into 3, only 3 is recorded. With 1 and 2 played into each
          // other, each reaches the other, so neither is further on and both are recorded. Testing
          // `candidates` first also ensures that `reaches` already has an entry for the target.
          return target != output && candidates.contains(target) &&
                 !reaches[target].contains(output);
        });
    if (!reachesFurther) {
      recorded.insert(output);
    }
  }
  return recorded;
}

}  // namespace nimbel::pulse
