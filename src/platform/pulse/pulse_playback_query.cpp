/*
 * Gathers a snapshot of the sound server's defaults, outputs, playback streams, inputs and record
 * streams into one Playback. The small converters copy the server's info structs into plain
 * values, turning null strings into empty ones. askPlayback chains the questions so that each is
 * sent only after the previous answer has been stored, and the first error ends the chain. The
 * snapshot and the completion are held by shared pointers that travel from callback to callback,
 * so they live until the last answer.
 */
#include "platform/pulse/pulse_playback_query.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace nimbel::pulse {
namespace {

// A missing property list and a missing key both come back as an empty string, so callers test
// only for emptiness and no std::string is built from a null pointer.
std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
  return value != nullptr ? value : "";
}

// What an object was made with: PipeWire's link group, else the module that made it. A client's
// stream belongs to its client, not to the protocol module that owns it.
std::string groupOf(const pa_proplist* properties, std::uint32_t ownerModule,
                    std::uint32_t client) {
  std::string linkGroup = property(properties, "node.link-group");
  // The link group wins even for a client's stream. Without one, a stream that has a client gets
  // an empty group, while an object with no client loaded by module 23 gets "module 23". Equal
  // strings are what later ties a filter's streams to its output, so the format must be the same
  // for all kinds of object.
  if (!linkGroup.empty() || client != PA_INVALID_INDEX || ownerModule == PA_INVALID_INDEX) {
    return linkGroup;
  }
  return "module " + std::to_string(ownerModule);
}

// An output is passed on as having no client, so groupOf may fall back to its owner module.
PlaybackOutput output(const pa_sink_info& info) {
  return {info.index, info.name != nullptr ? info.name : "",
          info.description != nullptr ? info.description : "",
          info.monitor_source_name != nullptr ? info.monitor_source_name : "",
          groupOf(info.proplist, info.owner_module, PA_INVALID_INDEX)};
}

PlaybackStream stream(const pa_sink_input_info& info) {
  PlaybackStream stream;
  stream.index = info.index;
  stream.sink = info.sink;
  stream.fromApplication = info.client != PA_INVALID_INDEX;
  stream.client = info.client;
  stream.group = groupOf(info.proplist, info.owner_module, info.client);
  stream.binary = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  stream.user = property(info.proplist, PA_PROP_APPLICATION_PROCESS_USER);
  stream.icon = property(info.proplist, PA_PROP_APPLICATION_ICON_NAME);
  // The application's own icon is preferred; the icon of the media is used only when that is
  // absent.
  if (stream.icon.empty()) {
    stream.icon = property(info.proplist, PA_PROP_MEDIA_ICON_NAME);
  }
  stream.mediaName = property(info.proplist, PA_PROP_MEDIA_NAME);
  if (stream.mediaName.empty() && info.name != nullptr) {
    stream.mediaName = info.name;
  }
  stream.application = property(info.proplist, PA_PROP_APPLICATION_NAME);
  if (stream.application.empty()) {
    stream.application = property(info.proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  }
  // Last resort after the application name and the binary: the media name, then a fixed text, so
  // the application is never empty.
  if (stream.application.empty()) {
    stream.application = stream.mediaName.empty() ? "Unnamed application" : stream.mediaName;
  }
  const std::string processId = property(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // Digits only and at most 11 of them, so std::stoll can neither throw nor overflow: "4711"
  // becomes 4711, while "-1" or "12a" leaves processId as PlaybackStream initialises it.
  if (!processId.empty() && processId.find_first_not_of("0123456789") == std::string::npos &&
      processId.size() < 12) {
    stream.processId = std::stoll(processId);
  }
  return stream;
}

RecordingInput input(const pa_source_info& info) {
  RecordingInput input;
  input.index = info.index;
  input.name = info.name != nullptr ? info.name : "";
  input.monitorOf = info.monitor_of_sink;
  input.masterDevice = property(info.proplist, PA_PROP_DEVICE_MASTER_DEVICE);
  // Read directly rather than through groupOf: an input without a link group keeps an empty one
  // and gets no "module N" name.
  input.linkGroup = property(info.proplist, "node.link-group");
  return input;
}

RecordStream recordStream(const pa_source_output_info& info) {
  return {info.source, groupOf(info.proplist, info.owner_module, info.client)};
}

using Done = std::function<void(const Playback&, const std::string&)>;

// One list question of the chain: its answer goes into `into`, then `next` runs; an error ends
// the chain with what has been gathered.
template <typename Info, typename Item>
void askList(PulseConnection& connection, typename InfoQuestion<Info, Item>::Start start,
             Item (*copy)(const Info&), std::vector<Item> Playback::*into,
             std::shared_ptr<Playback> playback, std::shared_ptr<Done> finish,
             std::function<void()> next) {
  // The question owns its callback, which in turn holds the snapshot, the completion and the rest
  // of the chain. `into` picks the Playback member to fill, so one template serves all four lists.
  connection.ask(std::make_unique<InfoQuestion<Info, Item>>(
      std::move(start), copy,
      [into, playback, finish, next = std::move(next)](std::vector<Item> items,
                                                       const std::string& error) {
        // The lists answered so far are passed along with the error; those not yet asked for are
        // still empty, so a caller must check the error before trusting the snapshot.
        if (!error.empty()) {
          (*finish)(*playback, error);
          return;
        }
        (*playback).*into = std::move(items);
        // Runs only after the list is stored, so the last step hands over a complete snapshot.
        next();
      }));
}

}  // namespace

void askPlayback(PulseConnection& connection,
                 std::function<void(const Playback&, const std::string&)> done) {
  // Each step either calls `finish` or asks the next question, never both. The steps keep
  // `connection` by reference, so it must outlive the chain.
  auto playback = std::make_shared<Playback>();
  auto finish = std::make_shared<Done>(std::move(done));
  // The server's defaults, then its outputs, playback streams, inputs and record streams.
  const auto recordStreams = [&connection, playback, finish] {
    // The steps are defined last to first because each captures a copy of the one that follows it;
    // they run in the opposite order, from `outputs` down to this one.
    askList<pa_source_output_info, RecordStream>(
        connection,
        [](pa_context* context, auto callback, void* userdata) {
          return pa_context_get_source_output_info_list(context, callback, userdata);
        },
        &recordStream, &Playback::recordStreams, playback, finish,
        [playback, finish] { (*finish)(*playback, ""); });
  };
  const auto inputs = [&connection, playback, finish, recordStreams] {
    askList<pa_source_info, RecordingInput>(
        connection,
        [](pa_context* context, auto callback, void* userdata) {
          return pa_context_get_source_info_list(context, callback, userdata);
        },
        &input, &Playback::inputs, playback, finish, recordStreams);
  };
  const auto streams = [&connection, playback, finish, inputs] {
    askList<pa_sink_input_info, PlaybackStream>(
        connection,
        [](pa_context* context, auto callback, void* userdata) {
          return pa_context_get_sink_input_info_list(context, callback, userdata);
        },
        &stream, &Playback::streams, playback, finish, inputs);
  };
  const auto outputs = [&connection, playback, finish, streams] {
    askList<pa_sink_info, PlaybackOutput>(
        connection,
        [](pa_context* context, auto callback, void* userdata) {
          return pa_context_get_sink_info_list(context, callback, userdata);
        },
        &output, &Playback::outputs, playback, finish, streams);
  };
  // Starts the chain. The default source's name stored here is where the search for outputs
  // feeding the microphone begins.
  connection.ask(
      serverInfoQuestion([playback, finish, outputs](const PulseConnection::Defaults& defaults,
                                                     const std::string& error) {
        if (!error.empty()) {
          (*finish)(*playback, error);
          return;
        }
        playback->defaultSink = defaults.sink;
        playback->defaultSource = defaults.source;
        outputs();
      }));
}

}  // namespace nimbel::pulse
