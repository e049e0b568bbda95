#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string_view>

#include "output/output_message.h"
#include "platform/line_output.h"
#include "platform/serial_queue.h"

namespace nimbel {

// The one writer of standard output. Messages are serialised on the caller's thread and
// written, each followed by LF, from one serial queue, so lines never interleave and leave
// in the order they were handed over. Audio frames pass through `frameSlots()`: at most
// 32 are admitted and not yet written; other messages are never dropped for backlog.
// Every method may be called from any thread and none blocks.
class BoundedJSONWriter {
 public:
  static constexpr std::ptrdiff_t kFrameSlotCount = 32;
  static constexpr std::size_t kMaxSerializedBytes = 12000;
  static constexpr std::size_t kMaxMessageCharacters = 256;

  // `queue` is where lines are written ("nimbel.capture.stdout" in the process).
  BoundedJSONWriter(std::unique_ptr<SerialQueue> queue, std::shared_ptr<LineOutput> output);
  ~BoundedJSONWriter();
  BoundedJSONWriter(const BoundedJSONWriter&) = delete;
  BoundedJSONWriter& operator=(const BoundedJSONWriter&) = delete;

  // "status" with `state`, and "message" cut to 256 characters when one is given.
  void writeStatus(std::string_view state, std::optional<std::string_view> message = {});
  // "duplex" with `state` and each optional key only when given.
  void writeDuplex(std::string_view state, std::optional<std::int64_t> responseId,
                   std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs);
  // "duplex" "capture-timing" with both latency figures in milliseconds.
  void writeCaptureTiming(double tapAgeMs, double normalizationMs);

  // Serialises `message` and queues its line. An audio frame must hold a slot taken from
  // frameSlots(); the writer gives it back exactly once, after the write or on a drop.
  // A message that cannot be serialised, or serialises past 12000 bytes, is dropped silently.
  void enqueue(const OutputMessage& message, bool isAudioFrame);

  // Producers of audio frames take a slot with try_acquire() before building a frame.
  std::counting_semaphore<kFrameSlotCount>& frameSlots() { return frameSlots_; }

 private:
  std::counting_semaphore<kFrameSlotCount> frameSlots_{kFrameSlotCount};
  std::shared_ptr<LineOutput> output_;
  // Declared last so it is destroyed first: queued writes finish while the rest still exists.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace nimbel
