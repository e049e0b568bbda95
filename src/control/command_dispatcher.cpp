/*
 * Maps the type string of a decoded command to a capture operation, reading absent start options
 * as off. A voice packet passes field, decoding and capture-state checks before it reaches the
 * player. An unrecognised type is answered with an error status, while a voice command lacking a
 * needed field is dropped silently.
 */
#include "control/command_dispatcher.h"

#include "common/base64.h"
#include "output/status_text.h"

namespace nimbel {

void CommandDispatcher::handle(const CaptureCommand& command) {
  const std::string& type = command.type;
  if (type == "start") {
    const bool consent = command.consentConfirmed.value_or(false);
    // An absent or unrecognised mode matches neither string, so both flags stay false and no error
    // is written.
    const bool microphone_only = command.mode == "mic-only" || command.mode == "voice-duplex";
    const bool duplex = command.mode == "voice-duplex";
    // Barge-in needs duplex: "mic-only" with bargeIn true still passes false.
    capture_.start(consent, microphone_only, duplex,
                   StartOptions{.timestamps = command.timestamps.value_or(false),
                                .bargeIn = duplex && command.bargeIn.value_or(false),
                                .appName = command.appName.value_or("")});
  } else if (type == "voice-play") {
    playVoicePacket(command);
  } else if (type == "voice-stop") {
    if (command.responseId) {
      capture_.stopDuplexResponse(*command.responseId);
    }
  } else if (type == "select") {
    capture_.presentContentPicker();
  } else if (type == "pause") {
    capture_.pause();
  } else if (type == "resume") {
    capture_.resume();
  } else if (type == "stop") {
    capture_.stop(/*reportStatus=*/true, std::nullopt);
  } else {
    writer_.writeStatus(state::kError, text::kUnknownCommand);
  }
}

// Each failed step ends the packet silently.
void CommandDispatcher::playVoicePacket(const CaptureCommand& command) {
  if (!command.responseId || !command.playbackId || !command.sampleRate || !command.data) {
    return;
  }
  std::optional<ByteBuffer> pcm = decodeBase64Strict(*command.data);
  if (!pcm) {
    return;
  }
  if (!capture_.isActive()) {
    return;
  }
  if (capture_.isPaused()) {
    return;
  }
  if (!capture_.hasDuplexPlayer()) {
    return;
  }
  // The first check guarantees the three ids dereferenced here.
  capture_.playDuplexPacket(std::move(*pcm), *command.sampleRate, *command.responseId,
                            *command.playbackId);
}

}  // namespace nimbel
