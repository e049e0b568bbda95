#include "platform/pulse/echo_chain.h"

#include <algorithm>
#include <cmath>

namespace nimbel::pulse {

namespace {
// The filter's span: the echo lands kReferenceLead_ms into it, which covers the delay
// estimate's resolution (a quarter millisecond) and the far end's resampler; the rest holds a
// room's reverberation. The lead is what the far end must have been written ahead of what is
// heard: on the private sound server's direct path that is about 28 ms.
constexpr int kFilterTail_ms = 120;
constexpr int kReferenceLead_ms = 16;
// Delays searched: what the server holds of the playback and the recording at their largest.
constexpr int kMaxEchoDelay_ms = 1000;
// Residual echo suppression where only echo is left: gone, as a speech recogniser still finds
// words in echo 60 dB down on an otherwise silent line. While a near speaker talks over the far
// end it eases to 6 dB at most, so that their words go through whole.
constexpr int kResidualFloor_db = -120;
constexpr int kEasedFloor_db = -6;
// With the far end playing this long and no echo found, the microphone does not hear it
// (headphones): the near speaker goes through instead of being muted while the far end plays.
constexpr int kNoEchoAfter_ms = 3000;
// The filter's error this many times the microphone's power (1.8 dB), this many chunks in a
// row, says the echo moved.
constexpr double kMovedErrorOverMicrophone = 1.5;
constexpr int kMovedConfirmChunks = 3;
// ... in chunks whose microphone holds at least this share of the echo the far end makes
// (-10 dB): in the quiet between words the filter's error is no guide.
constexpr double kMovedEchoShare = 0.1;
// The filter expects an echo this many times the microphone's power (10 dB) and the echo is
// clearly audible (-50 dBFS): the echo stopped where it should be heard, which is how a loopback
// or device on the server running dry starts; what it plays afterwards comes later.
constexpr double kMissingEchoOverMicrophone = 10.0;
constexpr double kMissingEchoAudible = 1e-5;
// After the alignment moved, a chunk with a clear echo whose filter error is this far under the
// microphone (10 dB) shows the filter takes the echo down there.
constexpr double kAlignedErrorUnderMicrophone = 10.0;
// Stalls told this close together are one.
constexpr int kStallJoin_chunks = 3;
// Far samples above this (full scale 1.0: -50 dBFS) may be heard as echo.
constexpr float kFarAudible = 0.003f;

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
      delay_(EchoDelayEstimator::Settings{.rate_hz = nearRate_hz, .maxDelay_ms = kMaxEchoDelay_ms}),
      filter_(static_cast<std::size_t>(nearRate_hz / 100), kFilterTail_ms / 10),
      doubleTalk_(kFilterTail_ms / 10),
      suppressor_(kResidualFloor_db, kEasedFloor_db),
      guard_(ConvergenceGuard::Settings{.convergedChunks = 50, .tailChunks = kFilterTail_ms / 10}),
      nearChunk_(static_cast<std::size_t>(nearRate_hz / 100)),
      farChunk_(nearChunk_.size()),
      errorChunk_(nearChunk_.size()),
      echoChunk_(nearChunk_.size()) {
  output_.reserve(static_cast<std::size_t>(nearRate_hz / 10));
}

void EchoChain::addFarEnd(const float* samples, std::size_t frames) {
  far_.add(samples, frames);
  for (std::size_t i = 0; i < frames; ++i) {
    if (std::abs(samples[i]) > kFarAudible) {
      farActiveUntil_frames_ = far_.end_frames();
      break;
    }
  }
}

void EchoChain::addNearEnd(const float* samples, std::size_t frames) {
  while (frames > 0) {
    const std::size_t take = std::min(frames, nearChunk_.size() - nearFill_);
    std::copy_n(samples, take, nearChunk_.data() + nearFill_);
    nearFill_ += take;
    samples += take;
    frames -= take;
    if (nearFill_ == nearChunk_.size()) {
      processChunk();
      nearFill_ = 0;
    }
  }
}

void EchoChain::playbackHeardLater(std::int64_t later_us, std::int64_t behindWritten_frames) {
  pendingStalls_.push_back(
      Stall{.at_frames = far_.end_frames() - behindWritten_frames * nearRate_hz_ / farRate_hz_,
            .later_frames = later_us * nearRate_hz_ / 1000000});
}

void EchoChain::relearn() {
  filter_.reset();
  guard_.reset();
  doubleTalk_.reset();
  delay_.unsettle();
  errorOverMicrophone_chunks_ = 0;
  unalignedFar_frames_ = 0;
  unproven_ = false;
}

void EchoChain::realignFilter(std::int64_t chunkStart) {
  const auto size = static_cast<std::int64_t>(nearChunk_.size());
  const std::int64_t from =
      chunkStart + *delay_.offset_frames() + nearRate_hz_ * kReferenceLead_ms / 1000;
  for (int back = kFilterTail_ms / 10; back > 0; --back) {
    far_.read(from - back * size, farChunk_.data(), nearChunk_.size());
    filter_.pushFar(farChunk_.data());
  }
}

void EchoChain::processChunk() {
  const std::size_t size = nearChunk_.size();
  const std::int64_t chunkStart = near_frames_;
  near_frames_ += static_cast<std::int64_t>(size);
  // A move of the offset is the same path heard later or earlier (a playback underrun, a
  // recording overrun): the filter keeps what it learnt and is handed the far end from there.
  // A stall is told as it happens, before the microphone has heard it: it applies from the
  // chunk that hears its far position, after the playback and the recording's latencies. Told
  // a reading at a time, each part is heard once the silence before it has been.
  while (!pendingStalls_.empty()) {
    const auto offset = delay_.offset_frames();
    if (!offset) {
      pendingStalls_.clear();  // nothing aligned yet: the delay estimate finds the echo anyway
      break;
    }
    const Stall stall = pendingStalls_.front();
    if (chunkStart + static_cast<std::int64_t>(size) + *offset <= stall.at_frames) {
      break;
    }
    pendingStalls_.pop_front();
    // Heard later: the far end that is heard now was written further back.
    delay_.shift(-stall.later_frames);
    unproven_ = true;
    // Within a stall the filter's span already holds what was heard before it, then silence.
    if (chunksSinceStall_ > kStallJoin_chunks) {
      realignFilter(chunkStart);
    }
    stalled_frames_ = std::max<std::int64_t>(stalled_frames_, 0) + stall.later_frames;
  }
  // While the stall is heard the server plays silence: there is no echo to take out, and a
  // filter that learnt from it would unlearn the path.
  // The stall's last chunk takes the far end again: its end is told no closer than a chunk,
  // and a chunk of echo left in is worse than one of silence taken out.
  const bool stallHeard = stalled_frames_ > static_cast<std::int64_t>(size);
  chunksSinceStall_ = stallHeard ? 0 : chunksSinceStall_ + 1;
  stalled_frames_ -= static_cast<std::int64_t>(size);
  const bool hadOffset = delay_.offset_frames().has_value();
  if (delay_.observe(nearChunk_.data(), size, far_) && hadOffset) {
    // Found by the estimate: what the detector learnt of the error is stale too. A stall we
    // were told of leaves the path as it was.
    doubleTalk_.reset();
    realignFilter(chunkStart);
    unproven_ = true;
  }
  const auto offset = delay_.offset_frames();
  // What is heard at the chunk's end was never written: the playback ran dry and plays what
  // follows later than the offset says.
  if (offset && chunkStart + static_cast<std::int64_t>(size) + *offset > far_.end_frames()) {
    delay_.unsettle();
  }
  if (offset && !stallHeard) {
    far_.read(chunkStart + *offset + nearRate_hz_ * kReferenceLead_ms / 1000, farChunk_.data(),
              size);
  } else {
    std::fill(farChunk_.begin(), farChunk_.end(), 0.0f);
  }
  filter_.process(nearChunk_.data(), farChunk_.data(), errorChunk_.data(), echoChunk_.data());
  const float gain = guard_.observe(farChunk_.data(), nearChunk_.data(), errorChunk_.data(), size);
  const double errorPower = power(errorChunk_);
  const double nearPower = power(nearChunk_);
  const double farPower = power(farChunk_);
  const double echoPower = power(echoChunk_);
  const DoubleTalkDetector::Verdict verdict =
      doubleTalk_.observe(farPower, nearPower, echoPower, errorPower, guard_.converged());
  // A converged filter whose error holds more than the microphone did subtracts an echo that is
  // not there: the echo moved without the playback running dry here (the device or a loopback
  // on the server did). A near speaker only adds to both, but makes the filter's error less
  // certain: while one talks, the delay estimate alone follows a move.
  if (offset && guard_.converged() && farPower > kFarActivePower &&
      nearPower > kMovedEchoShare * doubleTalk_.pathGain() * farPower &&
      errorPower > kMovedErrorOverMicrophone * nearPower) {
    if (++errorOverMicrophone_chunks_ >= kMovedConfirmChunks) {
      delay_.unsettle();
    }
  } else {
    errorOverMicrophone_chunks_ = 0;
  }
  // A silent microphone where the filter expects a clear echo moved at once: a single chunk of
  // echo heard later than the offset says would pass at full level. Between a near speaker's
  // words the delay estimate follows instead, so that they are not muted for a window.
  if (offset && !delay_.unsettled() && !stallHeard && guard_.converged() && !verdict.nearRecently &&
      echoPower > kMissingEchoAudible && echoPower > kMissingEchoOverMicrophone * nearPower) {
    delay_.unsettle();
  }
  // A new alignment holds once the filter takes a clear echo down with it. Until then its output
  // is silent while the far end plays: a stall we were told of can come with a move nobody
  // reports (a loopback starved beside our playback), and one chunk of echo at full level is
  // more than an echo-free stretch can afford.
  if (unproven_ && offset && !stallHeard && !delay_.unsettled() &&
      echoPower > kMissingEchoAudible && errorPower * kAlignedErrorUnderMicrophone < nearPower) {
    unproven_ = false;
  }
  // While the echo may be elsewhere, learning would only teach the filter the wrong path.
  filter_.learn(delay_.unsettled() || stallHeard ? 0.0f : verdict.adaptation);
  suppressor_.process(errorChunk_.data(), size, errorPower, verdict.expectedResidual,
                      verdict.echoPossible, verdict.nearRecently);
  // Without a delay, or while the echo may have moved, the far end cannot be taken out: what it
  // played within the span searched may be in the microphone.
  const bool farRecent =
      far_.end_frames() - farActiveUntil_frames_ <= nearRate_hz_ * kMaxEchoDelay_ms / 1000;
  if (!offset && farRecent) {
    unalignedFar_frames_ += static_cast<std::int64_t>(size);
  }
  const bool noEcho = !offset && unalignedFar_frames_ >= nearRate_hz_ * kNoEchoAfter_ms / 1000;
  const bool unknownEcho =
      ((!offset && !noEcho) || delay_.unsettled() || (unproven_ && !stallHeard)) && farRecent;
  lastGain_ = unknownEcho ? 0.0f : gain;
  for (std::size_t i = 0; i < size; ++i) {
    nearChunk_[i] = lastGain_ * errorChunk_[i];
  }
  output_.insert(output_.end(), nearChunk_.begin(), nearChunk_.end());
}

}  // namespace nimbel::pulse
