/*
 * Decides whether a playback stream belongs to a bound application, and builds a text key from its
 * process id, or from its client when that id is not positive.
 */
#include "platform/pulse/application_binding.h"

namespace nimbel::pulse {

bool ApplicationBinding::matches(const PlaybackStream& stream) const {
  if (!stream.fromApplication) {
    return false;
  }
  if (stream.processId <= 0) {
    return clients.contains(stream.client);
  }
  if (processIds.contains(stream.processId)) {
    return true;
  }
  // Checked before the binary and user comparison, so a process listed here is refused even if
  // both match.
  if (otherProcessIds.contains(stream.processId)) {
    return false;
  }
  return !binary.empty() && stream.binary == binary && stream.user == user;
}

std::string applicationKey(const PlaybackStream& stream) {
  return stream.processId > 0 ? "process " + std::to_string(stream.processId)
                              : "client " + std::to_string(stream.client);
}

}  // namespace nimbel::pulse
