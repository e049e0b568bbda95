#include "platform/pulse/echo_chain.h"

#include <algorithm>
#include <cmath>

namespace nimbel::pulse {

namespace {
// The filter's span: the echo lands about the loopback's delay plus kReferenceLead_ms into it,
// and an alignment error of up to the rest of the span still leaves it inside.
constexpr int kFilterTail_ms = 120;
constexpr int kReferenceLead_ms = 30;
// Jitter of the streams' timing stays within this; an underrun moves playback by more.
constexpr int kAlignmentTolerance_ms = 15;
constexpr int kAlignmentConfirmChunks = 20;
// Residual echo suppression where only echo is left: gone, as a speech recogniser still finds
// words in echo 60 dB down on an otherwise silent line. While a near speaker talks over the far
// end it eases to 6 dB at most, so that their words go through whole.
constexpr int kResidualFloor_db = -120;
constexpr int kEasedFloor_db = -6;
// Without the playback stream's timing the reference is taken this long before what was last
// played: about what the server holds of the playback.
constexpr int kUntimedPlayback_ms = 40;

double power(const std::vector<float>& samples) {
  double sum = 0.0;
  for (const float sample : samples) {
    sum += double(sample) * sample;
  }
  return samples.empty() ? 0.0 : sum / double(samples.size());
}
}  // namespace

EchoChain::EchoChain(int nearRate_hz, int farRate_hz)
    : nearRate_hz_(nearRate_hz),
      farRate_hz_(farRate_hz),
      far_(farRate_hz, nearRate_hz, static_cast<std::size_t>(nearRate_hz) * 2),
      alignment_(nearRate_hz * kReferenceLead_ms / 1000,
                 nearRate_hz * kAlignmentTolerance_ms / 1000, kAlignmentConfirmChunks),
      filter_(static_cast<std::size_t>(nearRate_hz / 100), kFilterTail_ms / 10),
      doubleTalk_(kFilterTail_ms / 10),
      suppressor_(kResidualFloor_db, kEasedFloor_db),
      guard_(ConvergenceGuard::Settings{.tailChunks = kFilterTail_ms / 10}),
      nearChunk_(static_cast<std::size_t>(nearRate_hz / 100)),
      farChunk_(nearChunk_.size()),
      errorChunk_(nearChunk_.size()),
      echoChunk_(nearChunk_.size()) {
  output_.reserve(static_cast<std::size_t>(nearRate_hz / 10));
}

void EchoChain::addFarEnd(const float* samples, std::size_t frames) {
  far_.add(samples, frames);
}

void EchoChain::addNearEnd(const float* samples, std::size_t frames,
                           std::optional<std::int64_t> heardFar_frames) {
  while (frames > 0) {
    const std::size_t take = std::min(frames, nearChunk_.size() - nearFill_);
    std::copy_n(samples, take, nearChunk_.data() + nearFill_);
    nearFill_ += take;
    samples += take;
    frames -= take;
    if (nearFill_ == nearChunk_.size()) {
      // The estimate is for the last sample handed in; this chunk ended `frames` earlier.
      std::optional<std::int64_t> heard;
      if (heardFar_frames) {
        heard = far_.toNearRate(*heardFar_frames) - static_cast<std::int64_t>(frames);
      }
      processChunk(heard);
      nearFill_ = 0;
    }
  }
}

void EchoChain::processChunk(std::optional<std::int64_t> heardFar_frames) {
  const std::size_t size = nearChunk_.size();
  near_frames_ += static_cast<std::int64_t>(size);
  if (!heardFar_frames && !alignment_.offset_frames() && far_.end_frames() > 0) {
    heardFar_frames = far_.end_frames() - nearRate_hz_ * kUntimedPlayback_ms / 1000;
  }
  const bool wasAligned = alignment_.offset_frames().has_value();
  if (alignment_.observe(near_frames_, heardFar_frames) && wasAligned) {
    // The path the filter learnt is somewhere else now.
    filter_.reset();
    doubleTalk_.reset();
    guard_.reset();
  }
  const std::int64_t chunkStart = near_frames_ - static_cast<std::int64_t>(size);
  if (const auto offset = alignment_.offset_frames()) {
    far_.read(chunkStart + *offset, farChunk_.data(), size);
  } else {
    std::fill(farChunk_.begin(), farChunk_.end(), 0.0f);
  }
  filter_.process(nearChunk_.data(), farChunk_.data(), errorChunk_.data(), echoChunk_.data());
  const float gain = guard_.observe(farChunk_.data(), nearChunk_.data(), errorChunk_.data(), size);
  const double errorPower = power(errorChunk_);
  const DoubleTalkDetector::Verdict verdict = doubleTalk_.observe(
      power(farChunk_), power(nearChunk_), power(echoChunk_), errorPower, guard_.converged());
  filter_.learn(verdict.adaptation);
  suppressor_.process(errorChunk_.data(), size, errorPower, verdict.expectedResidual,
                      verdict.echoPossible, verdict.nearRecently);
  // While playback may have moved, the filter's error cannot tell echo from a speaker.
  const float unsettledGain = alignment_.unsettled() && verdict.echoPossible ? 0.0f : 1.0f;
  for (std::size_t i = 0; i < size; ++i) {
    nearChunk_[i] = gain * unsettledGain * errorChunk_[i];
  }
  output_.insert(output_.end(), nearChunk_.begin(), nearChunk_.end());
}

}  // namespace nimbel::pulse
