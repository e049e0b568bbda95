#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nimbel::pulse {

// The sound server's own model of what it plays, as this backend reads it: plain values, copied
// out of the server's answers, that any thread may hold.

// An output of the sound server (a sink), as the picker lists it.
struct PlaybackOutput {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSource;
  // What it was made with (see PlaybackStream::group): a combined, echo-cancel, remapped or
  // equaliser sink plays what it gets on through the playback streams of its group.
  std::string group;
};

// A playback stream (a sink input) and the application it belongs to.
struct PlaybackStream {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  bool fromApplication = true;  // false for streams a server module plays itself
  std::string application;      // the name its application's streams share
  std::string mediaName;        // what it plays
  // What the application declares of its process; the server does not check these.
  std::int64_t processId = -1;
  std::uint32_t client = 0xFFFFFFFFu;  // the server's index of its connection
  std::string binary;                  // the program's file name
  std::string user;                    // the user it runs as
  std::string icon;                    // an icon name from the theme
  // The objects made together with it, so a filter's outputs, playback and record streams
  // share it: PipeWire's "node.link-group", else for what no client made, the server module
  // that made it ("module 7"; a client's streams belong to the protocol module). May be empty.
  std::string group;
};

// An input of the sound server (a source): a device, an output's monitor, or a filter fed by
// another input (a remapped or echo-cancelled microphone).
struct RecordingInput {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t monitorOf = 0xFFFFFFFFu;  // the output it is the monitor of
  std::string masterDevice;  // the input a PulseAudio filter module reads ("device.master_device")
  std::string linkGroup;     // PipeWire: the filter's nodes share it ("node.link-group")
};

// A record stream (a source output): what a filter reads (a loopback of an output's monitor).
struct RecordStream {
  std::uint32_t input = 0;
  std::string group;  // as PlaybackStream::group
};

// What the server plays: its default output, its outputs and its playback streams; and what
// its default microphone is made of.
struct Playback {
  std::string defaultSink;
  std::vector<PlaybackOutput> outputs;
  std::vector<PlaybackStream> streams;
  std::string defaultSource;
  std::vector<RecordingInput> inputs;
  std::vector<RecordStream> recordStreams;
};

// The outputs (by index) whose monitor is what the default microphone records: the default
// source itself, or what a filter before it reads, however many filters deep. Their playback
// is the microphone's, so all system audio leaves it out (a loopback of the microphone is not
// recorded twice).
std::set<std::uint32_t> outputsFeedingMicrophone(const Playback& playback);

// The outputs (by index) whose monitors all system audio records, mixed: every output with a
// monitor, except those feeding the microphone and those whose playback a filter already
// carries into another recorded output, however many filters deep (a combined sink into its
// outputs, a filter sink into its master, a loopback of an output's monitor into another
// output), so that each sound is mixed once. An output whose filter plays only into outputs not
// recorded is kept, so something is recorded while any output can be; outputs that play into
// each other in a ring are all kept.
std::set<std::uint32_t> allSystemAudioOutputs(const Playback& playback);

}  // namespace nimbel::pulse
