#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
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
  // every whole frame; returns how many were cut, written or dropped. With `firstSample_ms`,
  // the capture time of the first of `bytes`' samples, every frame cut carries
  // "captureTimeMs": the time of its own first sample, counted on by samples from the chunk it
  // starts in, in steps of 0.1 ms and never below an earlier frame's. Without it the frames
  // carry no time.
  std::int64_t append(const ByteBuffer& bytes, std::string_view source, BoundedJSONWriter& writer,
                      std::optional<double> firstSample_ms = std::nullopt);

  // Main thread (pause, stop, microphone restart) or the capture path's thread (a hole in the
  // audio). Drops the partly filled frame; the numbering goes on. Waits for an append running
  // on another thread to finish.
  void reset();
  // Before a new capture's first frame: its times count from its own start.
  void resetTimes();

  std::int64_t bytesPerFrame() const { return bytesPerFrame_; }

 private:
  // Keeps append and reset from overlapping; held for one append, never across a wait.
  std::mutex mutex_;
  ByteBuffer pending_;
  std::optional<double> pendingStart_ms_;  // capture time of pending_'s first sample
  double lastFrame_ms_ = 0.0;              // the last time a frame carried, this capture
  std::int64_t sequence_ = 0;              // never reset: counts every frame cut since creation
  const std::int64_t bytesPerFrame_;
};

}  // namespace nimbel
