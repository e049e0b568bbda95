#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct kiss_fftr_state;

namespace nimbel::pulse {

class FarEndHistory;

// Finds where the far end is heard in the microphone from the two signals themselves: far
// position = near position + offset, both counted in frames at the near rate since their streams
// started. The stream clocks' estimate of what is being heard wanders by milliseconds and jumps
// by hundreds at a time; the signals do not. Every `interval_ms` it cross-correlates the last
// `window_ms` of microphone with the far end over `maxDelay_ms` of candidate delays, on signals
// decimated to a quarter of the rate, weighted by the phase transform (GCC-PHAT: each frequency
// counts the same, so speech gives a sharp peak). A peak that stands well above the rest of the
// correlation is an estimate; two estimates in a row that agree set or move the offset, so a
// playback underrun that shifts the echo is followed within about half a window. Windows in
// which the far end is silent tell nothing and are skipped. Single-threaded (the sound server's
// loop thread).
class EchoDelayEstimator {
 public:
  struct Settings {
    int rate_hz = 16000;
    int window_ms = 500;
    int interval_ms = 50;
    int maxDelay_ms = 1000;
    // Estimates within this of the offset leave it where it is. The linear filter's lead would
    // cover a few milliseconds more, but it learns such a move slowly while its error, taken for
    // a near speaker, holds its learning back; moved with the offset, it keeps what it learnt.
    int tolerance_ms = 1;
    // The peak over the largest value more than 2 ms from it.
    double minPeakRatio = 1.6;
    // Far windows quieter than this (mean square, full scale 1.0: -50 dBFS) are skipped.
    double farActivePower = 1e-5;
  };
  explicit EchoDelayEstimator(const Settings& settings);
  ~EchoDelayEstimator();
  EchoDelayEstimator(const EchoDelayEstimator&) = delete;
  EchoDelayEstimator& operator=(const EchoDelayEstimator&) = delete;

  // Per near chunk, after the far end it may hear was added to `far`: the microphone's samples.
  // True when the offset was set or moved.
  bool observe(const float* near, std::size_t frames, const FarEndHistory& far);

  std::optional<std::int64_t> offset_frames() const { return offset_frames_; }
  // The last estimate disagreed with the offset, or the caller knows the echo moved (the far end
  // it should hear now was never written: the playback ran dry): the echo may be elsewhere until
  // an estimate confirms the offset or moves it.
  bool unsettled() const { return unsettled_; }
  // Only a window wholly after this call confirms the offset again.
  void unsettle();
  // The caller knows the echo moved by `frames` (a playback stall it was told of): the offset
  // moves at once and stands settled; estimates from windows that straddle the move are not
  // taken as disagreeing with it.
  void shift(std::int64_t frames);
  // The last estimate's peak ratio (0 before the first).
  double lastPeakRatio() const { return lastPeakRatio_; }

  // What the last window correlated showed: nothing to tell (the far end or the microphone
  // silent, or not a window heard yet), no echo though both sounded, or an echo at
  // lastFound_frames() (an offset, as offset_frames(), not yet confirmed). windows() counts the
  // windows correlated so far, so that a caller takes each finding once.
  enum class Finding { kNothing, kNoEcho, kEcho };
  Finding lastFinding() const { return lastFinding_; }
  std::int64_t lastFound_frames() const { return lastFound_frames_; }
  std::int64_t windows() const { return windows_; }

 private:
  std::optional<std::int64_t> estimate(const FarEndHistory& far);

  static constexpr int kDecimation = 4;
  const Settings settings_;
  const std::size_t window_;  // decimated near samples correlated
  const std::size_t lags_;    // decimated candidate delays
  const std::size_t fftSize_;
  const std::size_t interval_frames_;
  kiss_fftr_state* forward_;
  kiss_fftr_state* inverse_;
  std::vector<float> nearRing_;  // decimated, newest at nearCount_ - 1
  std::int64_t nearCount_ = 0;   // decimated near samples so far
  float nearSum_ = 0.0f;         // the decimation's partial sum
  int nearPhase_ = 0;
  std::int64_t near_frames_ = 0;
  std::int64_t nextEstimate_frames_;
  std::vector<float> farRead_;
  std::vector<float> time_;
  std::vector<std::complex<float>> nearSpectrum_;
  std::vector<std::complex<float>> farSpectrum_;
  std::vector<float> correlation_;
  std::optional<std::int64_t> offset_frames_;
  std::optional<std::int64_t> candidate_frames_;
  bool unsettled_ = false;
  std::int64_t confirmFrom_frames_ = 0;  // agreeing windows count from here
  double lastPeakRatio_ = 0.0;
  Finding lastFinding_ = Finding::kNothing;
  std::int64_t lastFound_frames_ = 0;
  std::int64_t windows_ = 0;
};

}  // namespace nimbel::pulse
