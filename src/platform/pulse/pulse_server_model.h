#pragma once

#include <cstdint>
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
};

// What the server plays: its default output, its outputs and its playback streams.
struct Playback {
  std::string defaultSink;
  std::vector<PlaybackOutput> outputs;
  std::vector<PlaybackStream> streams;
};

}  // namespace nimbel::pulse
