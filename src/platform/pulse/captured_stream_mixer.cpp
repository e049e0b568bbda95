#include "platform/pulse/captured_stream_mixer.h"

#include <algorithm>
#include <cstdlib>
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

void CapturedStreamMixer::align() {
  // The first stream with a time sets the mix's line; it changes only when that stream leaves.
  const auto reference = std::find_if(pending_.begin(), pending_.end(), [](const auto& entry) {
    return entry.second.firstCaptured_ns.has_value();
  });
  if (reference == pending_.end()) {
    return;
  }
  const std::uint64_t line_ns = *reference->second.firstCaptured_ns;
  for (auto& [id, pending] : pending_) {
    if (!pending.firstCaptured_ns || pending.samples.empty()) {
      continue;
    }
    const auto off_ns = static_cast<std::int64_t>(*pending.firstCaptured_ns - line_ns);
    if (std::abs(off_ns) <= static_cast<std::int64_t>(kAlignTolerance_ns)) {
      continue;
    }
    const auto off_frames = static_cast<std::size_t>(static_cast<std::uint64_t>(std::abs(off_ns)) *
                                                     rate_hz_ / 1000000000u);
    std::vector<float>& samples = pending.samples;
    if (off_ns > 0) {
      // Captured after the line: silence before it, as long as it began later.
      samples.insert(samples.begin(), off_frames * channels_, 0.0f);
      *pending.firstCaptured_ns -= duration_ns(off_frames);
    } else {
      // Captured before the line: that stretch of the mix has been handed out already.
      const std::size_t drop_frames = std::min(off_frames, samples.size() / channels_);
      samples.erase(samples.begin(), samples.begin() + static_cast<long>(drop_frames * channels_));
      *pending.firstCaptured_ns += duration_ns(drop_frames);
    }
  }
}

CapturedStreamMixer::Mixed CapturedStreamMixer::take() {
  Mixed mixed;
  if (pending_.empty()) {
    return mixed;
  }
  align();
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  std::size_t most = 0;
  for (const auto& [id, pending] : pending_) {
    const std::size_t frames = pending.samples.size() / channels_;
    fewest = std::min(fewest, frames);
    most = std::max(most, frames);
    if (!mixed.firstCaptured_ns) {
      mixed.firstCaptured_ns = pending.firstCaptured_ns;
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
      // A stream that had less was filled with silence: its time goes on with the mix.
      *pending.firstCaptured_ns += duration_ns(frames);
    }
  }
  return mixed;
}

}  // namespace nimbel::pulse
