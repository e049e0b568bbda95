#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nimbel::pulse {

// Mixes the interleaved float samples of several streams of one application into one, as they
// arrive. Each round hands out the frames every stream has delivered; once one stream runs
// further ahead than `maxSkew_frames`, a stream behind it adds what it has and silence for the
// rest, so that a paused stream (a browser tab that delivers nothing) cannot hold the others
// back. One stream alone passes through as it comes. Not thread-safe: one owner.
class CapturedStreamMixer {
 public:
  CapturedStreamMixer(std::size_t channels, std::size_t maxSkew_frames)
      : channels_(channels == 0 ? 1 : channels), maxSkew_frames_(maxSkew_frames) {}

  // Starts mixing stream `id` (nothing delivered yet); adding a known stream does nothing.
  void add(std::uint32_t id) { pending_.try_emplace(id); }
  // Stops mixing stream `id`; what it had delivered and was not handed out is dropped.
  void remove(std::uint32_t id) { pending_.erase(id); }
  bool empty() const { return pending_.empty(); }
  // Stream `id` delivered `count` samples (`samples` null: a hole, taken as silence). A stream
  // not added is added.
  void deliver(std::uint32_t id, const float* samples, std::size_t count);
  // The frames ready to hand out, mixed; empty when none are.
  std::vector<float> take();

 private:
  std::size_t channels_;
  std::size_t maxSkew_frames_;
  std::map<std::uint32_t, std::vector<float>> pending_;
};

}  // namespace nimbel::pulse
