#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SpeexResamplerState_;

namespace nimbel::pulse {

// What the engine played, brought to the near end's rate and kept for a while, so that an
// echo canceller can be handed the stretch that was being heard when each near chunk was
// recorded. Positions count frames at the near rate since the playback stream started.
// Single-threaded (the sound server's loop thread).
class FarEndHistory {
 public:
  FarEndHistory(int farRate_hz, int nearRate_hz, std::size_t capacity_frames);
  ~FarEndHistory();
  FarEndHistory(const FarEndHistory&) = delete;
  FarEndHistory& operator=(const FarEndHistory&) = delete;

  // Mono samples at the far rate, in the order they were handed to the server.
  void add(const float* samples, std::size_t frames);
  // Frames [from, from + frames) at the near rate; what was never added, or is no longer
  // kept, reads as silence.
  void read(std::int64_t from_frames, float* out, std::size_t frames) const;
  // Frames at the near rate added so far: the position of the next one.
  std::int64_t end_frames() const { return end_frames_; }
  // How much of a far-rate position has reached the near rate, for positions the engine
  // counts at the far rate.
  std::int64_t toNearRate(std::int64_t far_frames) const;

 private:
  SpeexResamplerState_* resampler_ = nullptr;
  const int farRate_hz_;
  const int nearRate_hz_;
  std::vector<float> ring_;
  std::vector<float> converted_;
  std::int64_t end_frames_ = 0;
};

}  // namespace nimbel::pulse
