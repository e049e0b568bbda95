/*
 * Builds status, duplex and timing messages as ordered key-value lists and sends them through one
 * path that serializes, checks the size and queues the write. Serialization happens on the
 * caller's thread; output is written from the serial queue. Absent optional fields are left out of
 * the message.
 */
#include "output/bounded_json_writer.h"

#include <string>
#include <utility>

#include "output/grapheme_text.h"

namespace nimbel {

BoundedJSONWriter::BoundedJSONWriter(std::unique_ptr<SerialQueue> queue,
                                     std::shared_ptr<LineOutput> output)
    : output_(std::move(output)), queue_(std::move(queue)) {}

BoundedJSONWriter::~BoundedJSONWriter() {
  // Queued tasks use output_ and frameSlots_ through this, so the queue goes while those members
  // still exist.
  queue_.reset();
}

void BoundedJSONWriter::writeStatus(std::string_view state,
                                    std::optional<std::string_view> message) {
  OutputMessage status{{"type", std::string("status")}, {"state", std::string(state)}};
  if (message) {
    // Cutting by grapheme cluster keeps a combined character whole.
    status.emplace_back("message", firstGraphemeClusters(*message, kMaxMessageCharacters));
  }
  enqueue(status, false);
}

void BoundedJSONWriter::writeDuplex(std::string_view state, std::optional<std::int64_t> responseId,
                                    std::optional<std::int64_t> playbackId,
                                    std::optional<double> elapsedMs) {
  OutputMessage duplex{{"type", std::string("duplex")}, {"state", std::string(state)}};
  if (responseId) {
    duplex.emplace_back("responseId", *responseId);
  }
  if (playbackId) {
    duplex.emplace_back("playbackId", *playbackId);
  }
  if (elapsedMs) {
    duplex.emplace_back("elapsedMs", *elapsedMs);
  }
  enqueue(duplex, false);
}

void BoundedJSONWriter::writeCaptureTiming(double tapAgeMs, double normalizationMs) {
  enqueue({{"type", std::string("duplex")},
           {"state", std::string("capture-timing")},
           {"tapAgeMs", tapAgeMs},
           {"normalizationMs", normalizationMs}},
          false);
}

void BoundedJSONWriter::enqueue(const OutputMessage& message, bool isAudioFrame) {
  std::optional<std::string> line = serializeCompactJson(message);
  if (!line || line->size() > kMaxSerializedBytes) {
    // A dropped frame never reaches the task below, so its slot is released here.
    if (isAudioFrame) {
      frameSlots_.release();
    }
    return;
  }
  line->push_back('\n');
  // The slot is held until the write returns, so frames still waiting in the queue keep theirs.
  queue_->async([this, line = std::move(*line), isAudioFrame] {
    output_->writeLine(line);
    if (isAudioFrame) {
      frameSlots_.release();
    }
  });
}

}  // namespace nimbel
