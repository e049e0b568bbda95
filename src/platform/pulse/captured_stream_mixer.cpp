#include "platform/pulse/captured_stream_mixer.h"

#include <algorithm>
#include <limits>

namespace nimbel::pulse {

void CapturedStreamMixer::deliver(std::uint32_t id, const float* samples, std::size_t count,
                                  std::optional<std::uint64_t> firstCaptured_ns) {
  Pending& pending = pending_[id];
  const std::size_t from = pending.samples.size();
  pending.samples.resize(from + count, 0.0f);
  if (samples != nullptr) {
    std::copy(samples, samples + count, pending.samples.begin() + static_cast<long>(from));
  }
  if (firstCaptured_ns) {
    // The newest time counts: what is still pending was captured just before it.
    const std::uint64_t before_ns = duration_ns(from / channels_);
    pending.firstCaptured_ns = *firstCaptured_ns - std::min(*firstCaptured_ns, before_ns);
  }
}

CapturedStreamMixer::Mixed CapturedStreamMixer::take() {
  Mixed mixed;
  if (pending_.empty()) {
    return mixed;
  }
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  std::size_t most = 0;
  std::size_t timedMost = 0;
  for (const auto& [id, pending] : pending_) {
    const std::size_t frames = pending.samples.size() / channels_;
    fewest = std::min(fewest, frames);
    most = std::max(most, frames);
    // The stream furthest ahead fills the mix: its time is the mix's.
    if (pending.firstCaptured_ns && (!mixed.firstCaptured_ns || frames > timedMost)) {
      mixed.firstCaptured_ns = pending.firstCaptured_ns;
      timedMost = frames;
    }
  }
  std::size_t frames = fewest;
  if (most > maxSkew_frames_ && most - maxSkew_frames_ > frames) {
    frames = most - maxSkew_frames_;
  }
  mixed.samples.assign(frames * channels_, 0.0f);
  if (frames == 0) {
    mixed.firstCaptured_ns.reset();
    return mixed;
  }
  for (auto& [id, pending] : pending_) {
    std::vector<float>& samples = pending.samples;
    const std::size_t take =
        std::min(mixed.samples.size(), samples.size() - samples.size() % channels_);
    for (std::size_t i = 0; i < take; ++i) {
      mixed.samples[i] += samples[i];
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(take));
    if (pending.firstCaptured_ns) {
      *pending.firstCaptured_ns += duration_ns(take / channels_);
    }
  }
  return mixed;
}

}  // namespace nimbel::pulse
