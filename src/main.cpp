// Process entry: builds the writer, the capture operations and the control reader for the
// platform this executable was built for, then runs the main queue for the rest of the process.
// Reads no arguments and writes nothing until the first control line arrives.

#include <unistd.h>

#include <memory>

#include "control/command_dispatcher.h"
#include "control/control_reader.h"
#include "output/bounded_json_writer.h"
#include "platform/posix_stdio.h"
#include "platform/real_main_queue.h"
#include "platform/real_serial_queue.h"

namespace {

// Stands in for the capture service until it exists: every command is accepted and, with no
// capture ever active, nothing is running to report on.
class IdleCaptureOperations final : public nimbel::CaptureOperations {
 public:
  void start(bool, bool, bool) override {}
  void presentContentPicker() override {}
  void pause() override {}
  void resume() override {}
  void stop(bool, std::optional<std::string>) override {}
  bool isActive() override { return false; }
  bool isPaused() override { return false; }
  bool hasDuplexPlayer() override { return false; }
  void playDuplexPacket(nimbel::ByteBuffer, std::int64_t, std::int64_t, std::int64_t) override {}
  void stopDuplexResponse(std::int64_t) override {}
};

}  // namespace

int main() {
  using namespace nimbel;
  ignoreBrokenPipeSignal();

  RealMainQueue mainQueue;
  BoundedJSONWriter writer(std::make_unique<RealSerialQueue>("nimbel.capture.stdout"),
                           std::make_shared<FileDescriptorOutput>(STDOUT_FILENO));
  IdleCaptureOperations capture;
  CommandDispatcher dispatcher(capture, writer);
  ControlReader reader(mainQueue, writer,
                       [&dispatcher](const CaptureCommand& command) { dispatcher.handle(command); });
  FileDescriptorReadLoop stdinLoop(
      STDIN_FILENO, [&reader](std::string_view chunk) { reader.onBytes(chunk); },
      [&reader] { reader.onEndOfInput(); });
  stdinLoop.start();

  mainQueue.run();  // never returns in normal operation
  return 0;
}
