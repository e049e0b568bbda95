/*
 * Brings played audio to the near rate and keeps the latest stretch in a ring addressed by
 * absolute position. add() converts when the rates differ, then writes each frame at its position
 * modulo the capacity; read() maps positions back the same way. end_frames_ only grows, and it
 * alone decides which positions are still held.
 */
#include "platform/pulse/far_end_history.h"

#include <speex/speex_resampler.h>

#include <algorithm>

namespace nimbel::pulse {
namespace {
// Speex's quality 5 (its default): aliases well below what the canceller's filter leaves, and
// about a millisecond of delay, which the filter covers.
constexpr int kResamplerQuality = 5;
}  // namespace

FarEndHistory::FarEndHistory(int farRate_hz, int nearRate_hz, std::size_t capacity_frames)
    : farRate_hz_(farRate_hz), nearRate_hz_(nearRate_hz), ring_(capacity_frames, 0.0f) {
  if (farRate_hz != nearRate_hz) {
    int error = 0;
    resampler_ =
        speex_resampler_init(1, static_cast<spx_uint32_t>(farRate_hz),
                             static_cast<spx_uint32_t>(nearRate_hz), kResamplerQuality, &error);
    // The resampler's start-up silence is skipped, so positions match the played audio.
    if (resampler_ != nullptr) {
      speex_resampler_skip_zeros(resampler_);
    }
  }
}

FarEndHistory::~FarEndHistory() {
  if (resampler_ != nullptr) {
    speex_resampler_destroy(resampler_);
  }
}

void FarEndHistory::add(const float* samples, std::size_t frames) {
  const float* near = samples;
  std::size_t nearFrames = frames;
  if (resampler_ != nullptr) {
    // Room for the converted chunk and some over: 240 frames from 24000 to 16000 Hz make 160, and
    // 176 are provided. The call then sets out_frames to what it really wrote.
    converted_.resize(frames * static_cast<std::size_t>(nearRate_hz_) /
                          static_cast<std::size_t>(farRate_hz_) +
                      16);
    auto in_frames = static_cast<spx_uint32_t>(frames);
    auto out_frames = static_cast<spx_uint32_t>(converted_.size());
    speex_resampler_process_float(resampler_, 0, samples, &in_frames, converted_.data(),
                                  &out_frames);
    near = converted_.data();
    nearFrames = out_frames;
  }
  const auto capacity = static_cast<std::int64_t>(ring_.size());
  for (std::size_t i = 0; i < nearFrames; ++i) {
    ring_[static_cast<std::size_t>(end_frames_ % capacity)] = near[i];
    ++end_frames_;
  }
}

void FarEndHistory::read(std::int64_t from_frames, float* out, std::size_t frames) const {
  const auto capacity = static_cast<std::int64_t>(ring_.size());
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int64_t at = from_frames + static_cast<std::int64_t>(i);
    // With 32000 slots and end_frames_ at 40000, positions 8000 to 39999 are kept; 7999 reads as
    // silence, its slot now holding 39999.
    out[i] = at >= 0 && at < end_frames_ && at >= end_frames_ - capacity
                 ? ring_[static_cast<std::size_t>(at % capacity)]
                 : 0.0f;
  }
}

std::int64_t FarEndHistory::toNearRate(std::int64_t far_frames) const {
  // Multiplied before dividing, so only the result is rounded down: 100 frames at 24000 Hz give 66
  // at 16000.
  return far_frames * nearRate_hz_ / farRate_hz_;
}

}  // namespace nimbel::pulse
