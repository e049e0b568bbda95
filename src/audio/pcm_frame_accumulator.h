#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/bytes.h"
#include "output/bounded_json_writer.h"

namespace nimbel {

// Cuts a stream of 16-bit PCM bytes into frames of a fixed size and hands each one to the
// writer as a numbered "audio_frame" message, if one of the writer's frame slots is free at
// that moment; otherwise the frame is dropped and its number is used up all the same.
class PCMFrameAccumulator {
 public:
  static constexpr std::int64_t kSampleRate_hz = 16000;

  // `bytesPerFrame` must be positive and even (3200 or 640 in the service).
  explicit PCMFrameAccumulator(std::int64_t bytesPerFrame);

  // The capture path's thread (tap thread or system-audio queue). Appends `bytes` and cuts
  // every whole frame; returns how many were cut, written or dropped.
  std::int64_t append(const ByteBuffer& bytes, std::string_view source, BoundedJSONWriter& writer);

  // Main thread (pause, stop, microphone restart). Drops the partly filled frame; the
  // numbering goes on. Waits for an append running on another thread to finish.
  void reset();

  std::int64_t bytesPerFrame() const { return bytesPerFrame_; }

 private:
  // Keeps append and reset from overlapping; held for one append, never across a wait.
  std::mutex mutex_;
  ByteBuffer pending_;
  std::int64_t sequence_ = 0;  // never reset: counts every frame cut since creation
  const std::int64_t bytesPerFrame_;
};

}  // namespace nimbel
