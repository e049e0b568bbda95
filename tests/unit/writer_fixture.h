#pragma once

#include <memory>

#include "output/bounded_json_writer.h"
#include "platform/sim/manual_serial_queue.h"
#include "recording_line_output.h"

namespace nimbel::testing {

// A writer whose queue runs only when the test drains it, writing into a recorder.
struct WriterFixture {
  WriterFixture() {
    auto queue_owner = std::make_unique<ManualSerialQueue>();
    queue = queue_owner.get();
    writer = std::make_unique<BoundedJSONWriter>(std::move(queue_owner), output);
  }
  // Runs the pending writes and returns every line written so far, parsed.
  std::vector<nlohmann::json> written() {
    queue->runAll();
    return output->objects();
  }

  std::shared_ptr<RecordingLineOutput> output = std::make_shared<RecordingLineOutput>();
  ManualSerialQueue* queue = nullptr;
  std::unique_ptr<BoundedJSONWriter> writer;
};

}  // namespace nimbel::testing
