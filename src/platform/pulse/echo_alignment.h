#pragma once

#include <cstdint>
#include <optional>

namespace nimbel::pulse {

// Which far-end sample an echo canceller is given beside each near-end sample: far index =
// near index + offset, both counted in frames at the canceller's rate since their streams
// started. Both streams run on one clock, so the offset holds until playback stalls (an
// underrun delays everything after it) or recording drops audio; the engine's estimate of
// what was being heard then moves away from it, and once it has stayed away for a while the
// offset follows. Single-threaded (the sound server's loop thread).
class EchoAlignment {
 public:
  // `lead_frames`: the reference is taken this far ahead of the estimated heard position, so
  // that an early estimate still leaves the echo inside the canceller's filter.
  // `tolerance_frames`: estimates within this of the offset are jitter.
  // `confirmChunks`: this many chunks in a row beyond the tolerance move the offset.
  EchoAlignment(std::int64_t lead_frames, std::int64_t tolerance_frames, int confirmChunks)
      : lead_frames_(lead_frames),
        tolerance_frames_(tolerance_frames),
        confirmChunks_(confirmChunks) {}

  // Once per near chunk. `nearEnd_frames`: near frames so far, this chunk included.
  // `heardFar_frames`: the far position being heard when the chunk's last frame was recorded,
  // when the streams' timing gives one. True when the offset was set or moved.
  bool observe(std::int64_t nearEnd_frames, std::optional<std::int64_t> heardFar_frames);

  std::optional<std::int64_t> offset_frames() const { return offset_frames_; }
  // The last estimate was away from the offset: playback may have moved, and the canceller's
  // filter may no longer match the echo until it is confirmed or comes back.
  bool unsettled() const { return away_chunks_ > 0; }

 private:
  const std::int64_t lead_frames_;
  const std::int64_t tolerance_frames_;
  const int confirmChunks_;
  std::optional<std::int64_t> offset_frames_;
  int away_chunks_ = 0;
};

}  // namespace nimbel::pulse
