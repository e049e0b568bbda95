#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace nimbel {

// What a "start" opts into beyond the capture the protocol describes; off unless asked for.
struct StartOptions {
  bool timestamps = false;  // every audio frame carries its capture time
  bool bargeIn = false;     // a voice-duplex capture reports the user's speech over a response
  std::string appName;      // the host's name for itself, which the picker names; empty: none
};

// What command dispatch drives: the capture service's operations and its duplex player.
// Every method is called on the main thread.
class CaptureOperations {
 public:
  virtual ~CaptureOperations() = default;

  virtual void start(bool consentConfirmed, bool microphoneOnly, bool duplex,
                     StartOptions options) = 0;
  virtual void presentContentPicker() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop(bool reportStatus, std::optional<std::string> message) = 0;

  // Each reads one flag in its own short locked section.
  virtual bool isActive() = 0;
  virtual bool isPaused() = 0;

  // Whether a voice-duplex capture has its player right now.
  virtual bool hasDuplexPlayer() = 0;
  // Hands a decoded packet to the duplex player; only called while hasDuplexPlayer().
  virtual void playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                                std::int64_t packet) = 0;
  // Stops one response of a voice-duplex capture, also before its player exists, whose first
  // packets then know it; does nothing outside such a capture.
  virtual void stopDuplexResponse(std::int64_t response) = 0;
};

}  // namespace nimbel
