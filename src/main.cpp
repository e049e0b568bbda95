// Process entry: builds the writer, the platform this executable was built for, the capture
// service and the control reader, then runs the main queue for the rest of the process.
// Reads no arguments and writes nothing until the first control line arrives; ends, silently,
// when the host that started it is gone.

#include <unistd.h>

#include <memory>

#include "audio/audio_converter.h"
#include "capture/capture_service.h"
#include "control/command_dispatcher.h"
#include "control/control_reader.h"
#include "output/bounded_json_writer.h"
#include "platform/platform_runtime.h"
#include "platform/posix/parent_process.h"
#include "platform/posix/posix_stdio.h"
#include "platform/posix/real_main_queue.h"
#include "platform/posix/real_serial_queue.h"

int main() {
  using namespace nimbel;
  endWithParentProcess();
  ignoreBrokenPipeSignal();
  ignoreResamplerEnvironment();

  RealMainQueue mainQueue;
  SteadyClock clock;
  BoundedJSONWriter writer(std::make_unique<RealSerialQueue>("nimbel.capture.stdout"),
                           std::make_shared<FileDescriptorOutput>(STDOUT_FILENO));
  std::unique_ptr<PlatformRuntime> platform = makePlatformRuntime(mainQueue, clock);
  std::shared_ptr<CaptureService> service =
      CaptureService::create(writer, platform->capturePlatform(),
                             std::make_unique<RealSerialQueue>("nimbel.capture.system-audio"));
  CommandDispatcher dispatcher(*service, writer);
  ControlReader reader(mainQueue, writer, [&dispatcher](const CaptureCommand& command) {
    dispatcher.handle(command);
  });
  FileDescriptorReadLoop stdinLoop(
      STDIN_FILENO, [&reader](std::string_view chunk) { reader.onBytes(chunk); },
      [&reader] { reader.onEndOfInput(); });
  stdinLoop.start();

  mainQueue.run();  // never returns in normal operation
  return 0;
}
