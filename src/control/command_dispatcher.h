#pragma once

#include "control/capture_command.h"
#include "control/capture_operations.h"
#include "output/bounded_json_writer.h"

namespace nimbel {

// Turns each decoded command into one call of the capture operations. Keeps no state.
// Main thread only.
class CommandDispatcher {
 public:
  CommandDispatcher(CaptureOperations& capture, BoundedJSONWriter& writer)
      : capture_(capture), writer_(writer) {}

  void handle(const CaptureCommand& command);

 private:
  void playVoicePacket(const CaptureCommand& command);

  CaptureOperations& capture_;
  BoundedJSONWriter& writer_;
};

}  // namespace nimbel
