#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace nimbel::pulse {

// Mixes the interleaved float samples of several streams of one application (or of every
// output) into one, as they arrive. Each round hands out the frames every stream has
// delivered; once one stream runs further ahead than `maxSkew_frames`, a stream behind it adds
// what it has and silence for the rest, so that a paused stream (a browser tab that delivers
// nothing) cannot hold the others back. One stream alone passes through as it comes.
//
// Each stream's samples carry the time their first frame was captured, and the streams are
// mixed by those times, not by when their reads arrived (which differ by tens of milliseconds
// between two monitors): the first stream (by id) with a time sets the mix's line, which
// changes only when that stream leaves, and a stream off it by more than kAlignTolerance_ns is
// moved onto it (silence before audio captured later; audio from a stretch already handed out
// dropped). The mix carries the capture time of its first frame. Not thread-safe: one owner.
class CapturedStreamMixer {
 public:
  CapturedStreamMixer(std::size_t channels, std::size_t maxSkew_frames, std::uint32_t rate_hz)
      : channels_(channels == 0 ? 1 : channels),
        maxSkew_frames_(maxSkew_frames),
        rate_hz_(rate_hz == 0 ? 1 : rate_hz) {}

  static constexpr std::uint64_t kAlignTolerance_ns = 3'000'000;

  struct Mixed {
    std::vector<float> samples;
    std::optional<std::uint64_t> firstCaptured_ns;  // CLOCK_MONOTONIC; nothing when not known
  };

  // Starts mixing stream `id` (nothing delivered yet); adding a known stream does nothing.
  void add(std::uint32_t id) { pending_.try_emplace(id); }
  // Stops mixing stream `id`; what it had delivered and was not handed out is dropped.
  void remove(std::uint32_t id) { pending_.erase(id); }
  bool empty() const { return pending_.empty(); }
  // Stream `id` delivered `count` samples (`samples` null: a hole, taken as silence), the first
  // of them captured at `firstCaptured_ns`. A stream not added is added.
  void deliver(std::uint32_t id, const float* samples, std::size_t count,
               std::optional<std::uint64_t> firstCaptured_ns = std::nullopt);
  // The frames ready to hand out, mixed; no samples when none are.
  Mixed take();

 private:
  struct Pending {
    std::vector<float> samples;
    // When samples[0] was captured, from the stream's latest delivery.
    std::optional<std::uint64_t> firstCaptured_ns;
  };
  // Moves each stream's pending samples onto the line of the first stream with a time.
  void align();
  std::uint64_t duration_ns(std::size_t frames) const {
    return static_cast<std::uint64_t>(frames) * 1000000000u / rate_hz_;
  }

  std::size_t channels_;
  std::size_t maxSkew_frames_;
  std::uint32_t rate_hz_;
  std::map<std::uint32_t, Pending> pending_;
};

}  // namespace nimbel::pulse
