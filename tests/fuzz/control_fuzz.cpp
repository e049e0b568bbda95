// Control framing and decoding over arbitrary input: the first byte picks chunk sizes, the rest
// is fed to the reader as standard input would be. Nothing may crash, and the reader must never
// hold more than one line's worth of bytes between chunks.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "control/capture_command.h"
#include "control/control_reader.h"
#include "output/bounded_json_writer.h"
#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"

namespace {

class DiscardingOutput final : public nimbel::LineOutput {
 public:
  void writeLine(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbel;
  if (size == 0)
    return 0;
  const std::size_t chunk_bytes = 1 + data[0] * 37u;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  auto queue = std::make_unique<ManualSerialQueue>();
  ManualSerialQueue* writes = queue.get();
  BoundedJSONWriter writer(std::move(queue), std::make_shared<DiscardingOutput>());
  ManualMainQueue mainQueue;
  std::size_t handled = 0;
  ControlReader reader(mainQueue, writer, [&handled](const CaptureCommand&) { ++handled; });

  for (std::size_t at = 0; at < input.size(); at += chunk_bytes) {
    reader.onBytes(input.substr(at, chunk_bytes));
    if (reader.pendingBytes() > ControlReader::kMaxLineBytes)
      std::abort();
  }
  reader.onEndOfInput();
  reader.onEndOfInput();
  mainQueue.runUntilIdle();
  writes->runAll();

  // The decoder alone, on the whole input as one line.
  (void)decodeCaptureCommand(input);
  return 0;
}
