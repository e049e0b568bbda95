#include "audio/pcm_frame_accumulator.h"

#include <stdexcept>
#include <string>

#include "common/base64.h"

namespace nimbel {

PCMFrameAccumulator::PCMFrameAccumulator(std::int64_t bytesPerFrame)
    : bytesPerFrame_(bytesPerFrame) {
  if (bytesPerFrame <= 0 || bytesPerFrame % 2 != 0) {
    throw std::invalid_argument("frame size must be positive and even");
  }
}

std::int64_t PCMFrameAccumulator::append(const ByteBuffer& bytes, std::string_view source,
                                         BoundedJSONWriter& writer) {
  std::lock_guard lock(mutex_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  const auto frameSize = static_cast<std::size_t>(bytesPerFrame_);
  std::size_t consumed = 0;
  std::int64_t cut = 0;
  while (pending_.size() - consumed >= frameSize) {
    const std::int64_t number = sequence_;
    // A zero-deadline take: a capture thread never waits for standard output.
    if (writer.frameSlots().try_acquire()) {
      writer.enqueue({{"type", std::string("audio_frame")},
                      {"source", std::string(source)},
                      {"sequence", number},
                      {"sampleRate", kSampleRate_hz},
                      {"channels", std::int64_t{1}},
                      {"encoding", std::string("pcm_s16le")},
                      {"data", encodeBase64(pending_.data() + consumed, frameSize)}},
                     /*isAudioFrame=*/true);
    }
    consumed += frameSize;
    ++sequence_;
    ++cut;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return cut;
}

void PCMFrameAccumulator::reset() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

}  // namespace nimbel
