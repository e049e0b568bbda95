#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/pulse/pulse_server_model.h"

namespace nimbel::pulse {

// An application as the user chose it, bound to its processes at the moment of the choice
// rather than to its name, which any other client can take. A playback stream belongs to it
// when it comes from one of the processes that played at the choice; or, for a process that
// starts playing later, when it runs the same program as the same user; never from a process
// that played under another row at the choice. The process id, program and user are what the
// client declares: neither PulseAudio nor PipeWire's pulse server passes the connection's
// credentials to other clients, so a local client that declares a chosen process's id is
// taken for it.
struct ApplicationBinding {
  std::set<std::int64_t> processIds;       // the processes that played at the choice
  std::set<std::uint32_t> clients;         // their connections, for streams naming no process
  std::string binary;                      // later processes must run this program...
  std::string user;                        // ...as this user; empty binary: none joins
  std::set<std::int64_t> otherProcessIds;  // processes of other rows at the choice

  bool matches(const PlaybackStream& stream) const;
  bool operator==(const ApplicationBinding&) const = default;
};

// What a mixed playback recording takes: the monitor of every output (as allSystemAudioOutputs
// chooses them), or the playback streams of one application.
struct PlaybackSelection {
  bool allOutputs = false;
  ApplicationBinding application;  // unless allOutputs
};

// The key that groups playback streams into one application row: its process when it names
// one, else its connection.
std::string applicationKey(const PlaybackStream& stream);

}  // namespace nimbel::pulse
