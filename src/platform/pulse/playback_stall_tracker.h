#pragma once

#include <cstdint>
#include <optional>

namespace nimbel::pulse {

// Says how much later the playback is heard after the server ran out of it. When a playback
// stream underruns, the sound server plays silence until our next write arrives and then plays
// on from where it stopped: everything after the stall is heard that much later than before,
// against the far end as it was written. The stream's clock (what has been heard, read at a
// known time) stands still meanwhile, so the stall is the growth of the clock's lag behind real
// time. The clock also wanders by milliseconds and jumps now and then without a stall, so only
// growth after the server reported an underflow counts, and only until the lag has stood still
// for `settle_ms`. Single-threaded (the sound server's loop thread).
class PlaybackStallTracker {
 public:
  struct Settings {
    // Changes of the lag smaller than this are the clock's wander.
    int minShift_us = 4000;
    // An underflow's stall is over once the lag has not grown this long.
    int settle_ms = 300;
  };
  explicit PlaybackStallTracker(const Settings& settings) : settings_(settings) {}

  // The server reported that the stream ran dry.
  void underflowed();
  // The stream's clock: `heard_us` of playback had been heard at `now_ns` (CLOCK_MONOTONIC).
  // Returns how much later than before the playback is now heard, in µs, when a stall moved
  // it; nothing otherwise.
  std::optional<std::int64_t> observe(std::uint64_t now_ns, std::uint64_t heard_us);

 private:
  Settings settings_;
  std::optional<std::int64_t> lag_us_;  // real time less what was heard, at the last move
  bool stalled_ = false;
  bool stallStarting_ = false;  // no reading since the underflow
  std::uint64_t lastGrowth_ns_ = 0;
};

}  // namespace nimbel::pulse
