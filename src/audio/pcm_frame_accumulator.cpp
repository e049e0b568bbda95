/*
 * Gathers PCM bytes in a pending buffer until whole frames can be cut from its front, then queues
 * them as base64 messages. One mutex covers the bytes, their start time, the numbering and the
 * last stamp, so a reset from another thread falls between two appends. Leftover bytes keep their
 * own capture time for the next append.
 */
#include "audio/pcm_frame_accumulator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/base64.h"

namespace nimbel {

PCMFrameAccumulator::PCMFrameAccumulator(std::int64_t bytesPerFrame)
    : bytesPerFrame_(bytesPerFrame) {
  // Zero would keep the cutting loop in append running without end, and an odd size would split a
  // sample between two frames.
  if (bytesPerFrame <= 0 || bytesPerFrame % 2 != 0) {
    throw std::invalid_argument("frame size must be positive and even");
  }
}

namespace {

// 16000 * 2 / 1000 = 32 bytes a millisecond, so a 3200-byte frame lasts 100 ms.
constexpr double kBytesPerMs = PCMFrameAccumulator::kSampleRate_hz * 2 / 1000.0;

}  // namespace

std::int64_t PCMFrameAccumulator::append(const ByteBuffer& bytes, std::string_view source,
                                         BoundedJSONWriter& writer,
                                         std::optional<double> firstSample_ms) {
  std::lock_guard lock(mutex_);
  const std::size_t carried = pending_.size();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  // The capture time of the byte at `offset` of pending_: counted from the chunk it came in.
  const auto timeAt = [&](std::size_t offset) -> std::optional<double> {
    if (!firstSample_ms) {
      return std::nullopt;
    }
    if (offset < carried && pendingStart_ms_) {
      return *pendingStart_ms_ + static_cast<double>(offset) / kBytesPerMs;
    }
    // Carried bytes whose own start is unknown take the new chunk's first time, with no offset.
    const std::size_t into = offset < carried ? 0 : offset - carried;
    return *firstSample_ms + static_cast<double>(into) / kBytesPerMs;
  };
  const auto frameSize = static_cast<std::size_t>(bytesPerFrame_);
  std::size_t consumed = 0;
  std::int64_t cut = 0;
  while (pending_.size() - consumed >= frameSize) {
    const std::int64_t number = sequence_;
    std::optional<double> frame_ms;
    if (const std::optional<double> start_ms = timeAt(consumed)) {
      lastFrame_ms_ = std::max(lastFrame_ms_, std::max(0.0, std::round(*start_ms * 10.0) / 10.0));
      frame_ms = lastFrame_ms_;
    }
    // A zero-deadline take: a capture thread never waits for standard output.
    if (writer.frameSlots().try_acquire()) {
      OutputMessage message{{"type", std::string("audio_frame")},
                            {"source", std::string(source)},
                            {"sequence", number},
                            {"sampleRate", kSampleRate_hz},
                            {"channels", std::int64_t{1}},
                            {"encoding", std::string("pcm_s16le")},
                            {"data", encodeBase64(pending_.data() + consumed, frameSize)}};
      if (frame_ms) {
        message.emplace_back("captureTimeMs", *frame_ms);
      }
      writer.enqueue(message, /*isAudioFrame=*/true);
    }
    consumed += frameSize;
    ++sequence_;
    ++cut;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  // Offsets still count from before the erase. With 640 bytes carried and a 3200-byte chunk at
  // 1025 ms, one frame leaves 640 bytes, which start at 1025 + (3200 - 640) / 32 = 1105 ms.
  pendingStart_ms_ = pending_.empty() ? std::nullopt : timeAt(consumed);
  return cut;
}

void PCMFrameAccumulator::reset() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  pendingStart_ms_.reset();
}

// Without this, the max in append would hold a new capture's first frames at the old capture's
// last time.
void PCMFrameAccumulator::resetTimes() {
  std::lock_guard lock(mutex_);
  lastFrame_ms_ = 0.0;
}

}  // namespace nimbel
