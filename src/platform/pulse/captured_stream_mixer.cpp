#include "platform/pulse/captured_stream_mixer.h"

#include <algorithm>
#include <limits>

namespace nimbel::pulse {

void CapturedStreamMixer::deliver(std::uint32_t id, const float* samples, std::size_t count) {
  std::vector<float>& pending = pending_[id];
  const std::size_t from = pending.size();
  pending.resize(from + count, 0.0f);
  if (samples != nullptr) {
    std::copy(samples, samples + count, pending.begin() + static_cast<long>(from));
  }
}

std::vector<float> CapturedStreamMixer::take() {
  if (pending_.empty()) {
    return {};
  }
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  std::size_t most = 0;
  for (const auto& [id, pending] : pending_) {
    fewest = std::min(fewest, pending.size() / channels_);
    most = std::max(most, pending.size() / channels_);
  }
  std::size_t frames = fewest;
  if (most > maxSkew_frames_ && most - maxSkew_frames_ > frames) {
    frames = most - maxSkew_frames_;
  }
  std::vector<float> mixed(frames * channels_, 0.0f);
  if (frames == 0) {
    return mixed;
  }
  for (auto& [id, pending] : pending_) {
    const std::size_t take = std::min(mixed.size(), pending.size() - pending.size() % channels_);
    for (std::size_t i = 0; i < take; ++i) {
      mixed[i] += pending[i];
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(take));
  }
  return mixed;
}

}  // namespace nimbel::pulse
