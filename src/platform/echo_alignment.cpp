/*
 * Routes far-end samples straight to farEnd_ while playback runs, and into held_ from an underflow
 * until release() ends the gap. That happens at the next start, or once held audio or recorded
 * time passes the limit.
 */
#include "platform/echo_alignment.h"

#include <algorithm>

namespace nimbel {

EchoAlignment::EchoAlignment(std::uint32_t nearRate_hz, std::uint32_t farRate_hz)
    : nearRate_hz_(nearRate_hz), farRate_hz_(farRate_hz) {}

int EchoAlignment::reportedDelay_ms(std::uint64_t recordLatency_us,
                                    std::uint64_t playbackLatency_us) {
  // Summed before dividing so fractions add up: 20600 and 10500 us give 31 ms, not 30.
  const std::uint64_t total_ms = (recordLatency_us + playbackLatency_us) / 1000;
  return static_cast<int>(std::min<std::uint64_t>(total_ms, kMaxReportedDelay_ms));
}

void EchoAlignment::written(const float* samples, std::size_t frames) {
  if (!underflowing_) {
    farEnd_.insert(farEnd_.end(), samples, samples + frames);
    return;
  }
  held_.insert(held_.end(), samples, samples + frames);
  if (held_.size() > std::size_t{farRate_hz_} * kMaxHeld_ms / 1000) {
    release(0);
  }
}

void EchoAlignment::recorded(std::size_t frames) {
  if (!underflowing_) {
    return;
  }
  gapNear_frames_ += frames;
  if (gapNear_frames_ > std::uint64_t{nearRate_hz_} * kMaxHeld_ms / 1000) {
    release(0);
  }
}

void EchoAlignment::underflow() {
  // Before the first start the server is filling its buffer, not running dry.
  if (!playing_ || underflowing_) {
    return;
  }
  underflowing_ = true;
  gapNear_frames_ = 0;
}

void EchoAlignment::started() {
  if (!playing_) {
    playing_ = true;
    return;
  }
  if (underflowing_) {
    // Converts the gap to the far rate, multiplying first to keep precision: 4800 frames at 48000
    // Hz become 1600 at 16000 Hz.
    release(gapNear_frames_ * farRate_hz_ / nearRate_hz_);
  }
}

// Samples already in farEnd_ and the inserted_frames_ total survive a reset.
void EchoAlignment::reset() {
  playing_ = false;
  underflowing_ = false;
  gapNear_frames_ = 0;
  held_.clear();
}

// Silence must go in before the held samples, since they were heard after the gap.
void EchoAlignment::release(std::uint64_t silence_frames) {
  farEnd_.insert(farEnd_.end(), silence_frames, 0.0f);
  inserted_frames_ += silence_frames;
  farEnd_.insert(farEnd_.end(), held_.begin(), held_.end());
  held_.clear();
  underflowing_ = false;
  gapNear_frames_ = 0;
}

}  // namespace nimbel
