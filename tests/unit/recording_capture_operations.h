/*
 * Implements the capture operations without capturing anything: commands append one line of text
 * to a list, in call order, and queries return public fields. The two sides are not linked, so
 * start() leaves active as it was, and a test sets the flags itself before it runs the code that
 * reads them. Nothing here locks, so calls and reads belong on one thread.
 */
#pragma once

#include <string>
#include <vector>

#include "control/capture_operations.h"

namespace nimbel::testing {

// Records each call as a readable line and answers the flag reads from settable fields.
class RecordingCaptureOperations final : public CaptureOperations {
 public:
  void start(bool consent, bool microphoneOnly, bool duplex, StartOptions options) override {
    // The three flags are written whether true or false, the options only when set: with none set,
    // start(true, false, false, ...) gives "start consent=true microphoneOnly=false duplex=false".
    calls.push_back("start consent=" + flag(consent) + " microphoneOnly=" + flag(microphoneOnly) +
                    " duplex=" + flag(duplex) + (options.timestamps ? " timestamps" : "") +
                    (options.bargeIn ? " bargeIn=true" : "") +
                    (options.appName.empty() ? "" : " appName=" + options.appName));
  }
  void presentContentPicker() override { calls.push_back("presentContentPicker"); }
  void pause() override { calls.push_back("pause"); }
  void resume() override { calls.push_back("resume"); }
  void stop(bool reportStatus, std::optional<std::string> message) override {
    // The text (absent) keeps a missing message apart from an empty one, which leaves nothing
    // after the equals sign.
    calls.push_back("stop reportStatus=" + flag(reportStatus) +
                    " message=" + message.value_or("(absent)"));
  }
  bool isActive() override { return active; }
  bool isPaused() override { return paused; }
  bool hasDuplexPlayer() override { return duplexPlayer; }
  void playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                        std::int64_t packet) override {
    calls.push_back("play bytes=" + std::to_string(pcm.size()) + " rate=" + std::to_string(rate) +
                    " response=" + std::to_string(response) + " packet=" + std::to_string(packet));
  }
  void stopDuplexResponse(std::int64_t response) override {
    calls.push_back("stopResponse " + std::to_string(response));
  }

  bool active = false;
  bool paused = false;
  bool duplexPlayer = false;
  std::vector<std::string> calls;

 private:
  static std::string flag(bool value) { return value ? "true" : "false"; }
};

}  // namespace nimbel::testing
