#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_server_model.h"

namespace nimbel::pulse {

// Any thread. Asks the server what it plays and what its microphone is made of (five questions
// in a row, so within five times kQueryTimeout); `done` runs once, on the loop thread with the lock
// held, with the answer or the server's words for why there is none.
void askPlayback(PulseConnection& connection,
                 std::function<void(const Playback& playback, const std::string& error)> done);

}  // namespace nimbel::pulse
