#include "platform/pulse/linear_echo_filter.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace nimbel::pulse {
namespace {
// Learning step: the echo is down 20 dB within two to three seconds of speech.
constexpr float kStep = 0.8f;
// Smoothing of the far end's power per bin.
constexpr float kBinPowerSmoothing = 0.1f;
// Regularisation of the normalisation, against a silent far end (power per bin of a
// 2-chunk transform, full scale 1.0: about -70 dBFS).
constexpr float kRegularisation = 1e-4f;
// Per bin, the error used for learning is clipped to this multiple of the far end's
// magnitude: a near speaker's burst cannot throw the filter far off in one step.
constexpr float kErrorClip = 0.5f;
}  // namespace

LinearEchoFilter::LinearEchoFilter(std::size_t chunk_frames, int partitions)
    : chunk_frames_(chunk_frames),
      bins_(chunk_frames + 1),
      forward_(kiss_fftr_alloc(static_cast<int>(2 * chunk_frames), 0, nullptr, nullptr)),
      inverse_(kiss_fftr_alloc(static_cast<int>(2 * chunk_frames), 1, nullptr, nullptr)),
      previousFar_(chunk_frames, 0.0f),
      farSpectra_(static_cast<std::size_t>(std::max(partitions, 1)), Spectrum(bins_)),
      weights_(farSpectra_.size(), Spectrum(bins_)),
      farPower_(bins_, 0.0f),
      time_(2 * chunk_frames, 0.0f),
      spectrum_(bins_),
      errorSpectrum_(bins_),
      error_(chunk_frames, 0.0f) {}

LinearEchoFilter::~LinearEchoFilter() {
  kiss_fftr_free(forward_);
  kiss_fftr_free(inverse_);
}

void LinearEchoFilter::forward(const std::vector<float>& time, Spectrum& spectrum) {
  kiss_fftr(forward_, time.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
}

void LinearEchoFilter::inverse(const Spectrum& spectrum, std::vector<float>& time) {
  kiss_fftri(inverse_, reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), time.data());
  const float scale = 1.0f / static_cast<float>(time.size());
  for (float& sample : time) {
    sample *= scale;
  }
}

void LinearEchoFilter::pushFar(const float* far) {
  const std::size_t n = chunk_frames_;
  const std::size_t partitions = farSpectra_.size();
  // The newest far spectrum, over the previous chunk and this one (overlap-save).
  std::copy(previousFar_.begin(), previousFar_.end(), time_.begin());
  std::copy(far, far + n, time_.begin() + static_cast<std::ptrdiff_t>(n));
  std::copy(far, far + n, previousFar_.begin());
  farHead_ = (farHead_ + partitions - 1) % partitions;
  Spectrum& newest = farSpectra_[farHead_];
  forward(time_, newest);
  for (std::size_t k = 0; k < bins_; ++k) {
    farPower_[k] += kBinPowerSmoothing * (std::norm(newest[k]) - farPower_[k]);
  }
}

void LinearEchoFilter::process(const float* near, const float* far, float* error, float* echo) {
  const std::size_t n = chunk_frames_;
  const std::size_t partitions = farSpectra_.size();
  pushFar(far);

  // Echo estimate: the sum over partitions of weights times the far spectra they stand for.
  std::fill(spectrum_.begin(), spectrum_.end(), std::complex<float>{});
  for (std::size_t p = 0; p < partitions; ++p) {
    const Spectrum& x = farSpectra_[(farHead_ + p) % partitions];
    const Spectrum& w = weights_[p];
    for (std::size_t k = 0; k < bins_; ++k) {
      spectrum_[k] += w[k] * x[k];
    }
  }
  inverse(spectrum_, time_);
  for (std::size_t i = 0; i < n; ++i) {
    echo[i] = time_[n + i];
    error[i] = near[i] - echo[i];
  }
  std::copy(error, error + n, error_.begin());
}

void LinearEchoFilter::learn(float adaptation) {
  if (adaptation <= 0.0f) {
    return;
  }
  const std::size_t n = chunk_frames_;
  const std::size_t partitions = farSpectra_.size();
  // The error's spectrum, clipped and normalised by the far power per bin.
  std::fill(time_.begin(), time_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  std::copy(error_.begin(), error_.end(), time_.begin() + static_cast<std::ptrdiff_t>(n));
  forward(time_, errorSpectrum_);
  const float step = kStep * std::min(adaptation, 1.0f);
  for (std::size_t k = 0; k < bins_; ++k) {
    // Every partition learns from the same error: normalised by their number, the sum of
    // their steps is the step.
    const float power = static_cast<float>(partitions) * farPower_[k] + kRegularisation;
    const float limit = kErrorClip * std::sqrt(farPower_[k] + kRegularisation);
    const float magnitude = std::abs(errorSpectrum_[k]);
    std::complex<float> e = errorSpectrum_[k];
    if (magnitude > limit) {
      e *= limit / magnitude;
    }
    errorSpectrum_[k] = step * e / power;
  }
  for (std::size_t p = 0; p < partitions; ++p) {
    const Spectrum& x = farSpectra_[(farHead_ + p) % partitions];
    for (std::size_t k = 0; k < bins_; ++k) {
      spectrum_[k] = errorSpectrum_[k] * std::conj(x[k]);
    }
    // Constrained: the gradient is kept to one chunk of impulse response per partition, or
    // circular wrap-around would leak between them.
    inverse(spectrum_, time_);
    std::fill(time_.begin() + static_cast<std::ptrdiff_t>(n), time_.end(), 0.0f);
    forward(time_, spectrum_);
    Spectrum& w = weights_[p];
    for (std::size_t k = 0; k < bins_; ++k) {
      w[k] += spectrum_[k];
    }
  }
}

void LinearEchoFilter::reset() {
  for (Spectrum& w : weights_) {
    std::fill(w.begin(), w.end(), std::complex<float>{});
  }
  for (Spectrum& x : farSpectra_) {
    std::fill(x.begin(), x.end(), std::complex<float>{});
  }
  std::fill(previousFar_.begin(), previousFar_.end(), 0.0f);
  std::fill(farPower_.begin(), farPower_.end(), 0.0f);
}

}  // namespace nimbel::pulse
