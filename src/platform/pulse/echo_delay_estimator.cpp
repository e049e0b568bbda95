#include "platform/pulse/echo_delay_estimator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/pulse/far_end_history.h"

namespace nimbel::pulse {
namespace {
std::size_t powerOfTwoAtLeast(std::size_t n) {
  std::size_t size = 1;
  while (size < n) {
    size *= 2;
  }
  return size;
}
// Near windows quieter than this (mean square of decimated sums: about -80 dBFS) hold nothing.
constexpr double kNearSilentPower = 1e-7;
// The phase transform's regulariser, as a share of the mean cross-spectrum magnitude: bins the
// far end leaves empty count for less.
constexpr float kPhatRegularisation = 0.05f;
// Values this close to the peak belong to it (decimated samples: 2 ms).
constexpr std::size_t kPeakHalfWidth = 8;
}  // namespace

EchoDelayEstimator::EchoDelayEstimator(const Settings& settings)
    : settings_(settings),
      window_(static_cast<std::size_t>(settings.rate_hz / kDecimation * settings.window_ms / 1000)),
      lags_(static_cast<std::size_t>(settings.rate_hz / kDecimation * settings.maxDelay_ms / 1000)),
      fftSize_(powerOfTwoAtLeast(window_ + lags_)),
      interval_frames_(static_cast<std::size_t>(settings.rate_hz * settings.interval_ms / 1000)),
      forward_(kiss_fftr_alloc(static_cast<int>(fftSize_), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(fftSize_), 1, nullptr, nullptr)),
      nearRing_(window_, 0.0f),
      nextEstimate_frames_(static_cast<std::int64_t>(window_ * kDecimation)),
      farRead_((window_ + lags_) * kDecimation),
      time_(fftSize_),
      nearSpectrum_(fftSize_ / 2 + 1),
      farSpectrum_(fftSize_ / 2 + 1),
      correlation_(fftSize_) {}

EchoDelayEstimator::~EchoDelayEstimator() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
}

bool EchoDelayEstimator::observe(const float* near, std::size_t frames, const FarEndHistory& far) {
  for (std::size_t i = 0; i < frames; ++i) {
    nearSum_ += near[i];
    if (++nearPhase_ == kDecimation) {
      nearRing_[static_cast<std::size_t>(nearCount_ % static_cast<std::int64_t>(window_))] =
          nearSum_;
      ++nearCount_;
      nearSum_ = 0.0f;
      nearPhase_ = 0;
    }
  }
  near_frames_ += static_cast<std::int64_t>(frames);
  if (near_frames_ < nextEstimate_frames_) {
    return false;
  }
  nextEstimate_frames_ = near_frames_ + static_cast<std::int64_t>(interval_frames_);
  ++windows_;
  lastFinding_ = Finding::kNothing;
  const std::optional<std::int64_t> found = estimate(far);
  if (!found) {
    return false;  // the far end was silent: nothing learnt either way
  }
  const std::int64_t tolerance = settings_.rate_hz * settings_.tolerance_ms / 1000;
  if (offset_frames_ && std::llabs(*found - *offset_frames_) <= tolerance) {
    unsettled_ = unsettled_ && near_frames_ < confirmFrom_frames_;
    candidate_frames_.reset();
    return false;
  }
  unsettled_ = offset_frames_.has_value();
  if (candidate_frames_ && std::llabs(*found - *candidate_frames_) <= tolerance) {
    offset_frames_ = *found;
    candidate_frames_.reset();
    unsettled_ = false;
    return true;
  }
  candidate_frames_ = *found;
  return false;
}

void EchoDelayEstimator::unsettle() {
  unsettled_ = offset_frames_.has_value();
  confirmFrom_frames_ = near_frames_ + static_cast<std::int64_t>(window_) * kDecimation;
}

void EchoDelayEstimator::shift(std::int64_t frames) {
  if (!offset_frames_) {
    return;
  }
  *offset_frames_ += frames;
  candidate_frames_.reset();
  unsettled_ = false;
  // The windows that hold the move find two echoes; the next estimate comes from one wholly
  // after it.
  nextEstimate_frames_ = std::max(nextEstimate_frames_,
                                  near_frames_ + static_cast<std::int64_t>(window_) * kDecimation);
}

std::optional<std::int64_t> EchoDelayEstimator::estimate(const FarEndHistory& far) {
  // The near window: the last window_ decimated samples, oldest first.
  const std::int64_t windowStart = nearCount_ - static_cast<std::int64_t>(window_);
  if (windowStart < 0) {
    return std::nullopt;
  }
  std::fill(time_.begin(), time_.end(), 0.0f);
  double nearPower = 0.0;
  for (std::size_t n = 0; n < window_; ++n) {
    const float sample = nearRing_[static_cast<std::size_t>(
        (windowStart + static_cast<std::int64_t>(n)) % static_cast<std::int64_t>(window_))];
    time_[n] = sample;
    nearPower += double(sample) * sample;
  }
  if (nearPower / double(window_) < kNearSilentPower) {
    return std::nullopt;
  }
  kiss_fftr(forward_, time_.data(), reinterpret_cast<kiss_fft_cpx*>(nearSpectrum_.data()));

  // What was heard at the window's end was written by now, at most maxDelay_ms ago: the far
  // end from the latest candidate, in whole decimated samples.
  const std::int64_t windowStart_frames = windowStart * kDecimation;
  const std::int64_t nearEnd_frames = nearCount_ * kDecimation;
  std::int64_t offsetMin =
      far.end_frames() - nearEnd_frames - static_cast<std::int64_t>(lags_) * kDecimation;
  offsetMin -= ((offsetMin % kDecimation) + kDecimation) % kDecimation;
  far.read(windowStart_frames + offsetMin, farRead_.data(), farRead_.size());
  std::fill(time_.begin(), time_.end(), 0.0f);
  double farPower = 0.0;
  for (std::size_t n = 0; n < window_ + lags_; ++n) {
    float sum = 0.0f;
    for (int k = 0; k < kDecimation; ++k) {
      sum += farRead_[n * kDecimation + static_cast<std::size_t>(k)];
    }
    time_[n] = sum;
    farPower += double(sum) * sum;
  }
  // Decimated sums carry kDecimation² the power of a sample.
  if (farPower / double(window_ + lags_) < settings_.farActivePower * kDecimation * kDecimation) {
    return std::nullopt;
  }
  kiss_fftr(forward_, time_.data(), reinterpret_cast<kiss_fft_cpx*>(farSpectrum_.data()));

  // Cross-spectrum, phase only: correlation_[k] peaks where far[n + k] matches near[n].
  double meanMagnitude = 0.0;
  for (std::size_t k = 0; k < farSpectrum_.size(); ++k) {
    farSpectrum_[k] *= std::conj(nearSpectrum_[k]);
    meanMagnitude += std::abs(farSpectrum_[k]);
  }
  const auto floor =
      static_cast<float>(kPhatRegularisation * meanMagnitude / double(farSpectrum_.size()));
  for (auto& bin : farSpectrum_) {
    bin /= std::abs(bin) + floor;
  }
  kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(farSpectrum_.data()),
             correlation_.data());

  std::size_t peak = 0;
  for (std::size_t k = 1; k < lags_; ++k) {
    if (std::abs(correlation_[k]) > std::abs(correlation_[peak])) {
      peak = k;
    }
  }
  float rest = 0.0f;
  for (std::size_t k = 0; k < lags_; ++k) {
    if (k + kPeakHalfWidth < peak || k > peak + kPeakHalfWidth) {
      rest = std::max(rest, std::abs(correlation_[k]));
    }
  }
  lastPeakRatio_ = rest > 0.0f ? double(std::abs(correlation_[peak]) / rest) : 0.0;
  if (lastPeakRatio_ < settings_.minPeakRatio) {
    lastFinding_ = Finding::kNoEcho;
    return std::nullopt;
  }
  lastFinding_ = Finding::kEcho;
  lastFound_frames_ = offsetMin + static_cast<std::int64_t>(peak) * kDecimation;
  return lastFound_frames_;
}

}  // namespace nimbel::pulse
