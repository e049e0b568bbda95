#include "platform/pulse/double_talk_detector.h"

#include <algorithm>

namespace nimbel::pulse {
namespace {
// An error this many times the expected residual is a near speaker (6 dB).
constexpr double kNearFactor = 4.0;
// A near speaker is at least this share of the microphone's power (-7 dB); an error below
// that is what the filter misses of the echo.
constexpr double kNearShareOfMicrophone = 0.2;
// An error above the microphone's power is the filter's estimate gone wrong, not a speaker.
constexpr double kErrorOverMicrophone = 2.0;
// Errors below -70 dBFS are noise, never a speaker.
constexpr double kNearFloorPower = 1e-7;
constexpr double kLeakFall = 0.2;
constexpr double kLeakRise = 0.02;
// Smoothing of the far end's and the echo estimate's powers: about 200 ms.
constexpr double kPowerSmoothing = 0.05;
constexpr double kMinLeak = 1e-6;
// Learning while the near speaker talks: slow, not held, so a changed path is still found.
constexpr float kDoubleTalkAdaptation = 0.05f;
constexpr int kNearHoldChunks = 30;
}  // namespace

DoubleTalkDetector::Verdict DoubleTalkDetector::observe(double farPower, double nearPower,
                                                        double echoPower, double errorPower,
                                                        bool converged) {
  Verdict verdict;
  sinceFar_chunks_ = farPower > kFarActivePower ? 0 : sinceFar_chunks_ + 1;
  verdict.echoPossible = sinceFar_chunks_ <= tailChunks_;
  if (!verdict.echoPossible) {
    return verdict;
  }
  // Chunk powers of far end and echo are not aligned (the echo comes later), so the path's
  // gain is taken from smoothed powers.
  farSmoothed_ += kPowerSmoothing * (farPower - farSmoothed_);
  echoSmoothed_ += kPowerSmoothing * (echoPower - echoSmoothed_);
  verdict.expectedResidual = leak_ * std::max(echoPower, pathGain_ * farSmoothed_);
  if (!converged) {
    // Nothing to compare with yet: learn at full speed.
    verdict.adaptation = 1.0f;
    return verdict;
  }
  verdict.nearActive = errorPower > kNearFloorPower &&
                       errorPower > kNearFactor * verdict.expectedResidual &&
                       errorPower > kNearShareOfMicrophone * nearPower &&
                       errorPower < kErrorOverMicrophone * nearPower;
  sinceNear_chunks_ = verdict.nearActive ? 0 : sinceNear_chunks_ + 1;
  verdict.nearRecently = sinceNear_chunks_ <= kNearHoldChunks;
  verdict.adaptation = verdict.nearRecently ? kDoubleTalkAdaptation : 1.0f;
  if (!verdict.nearActive && echoPower > kFarActivePower * 1e-2) {
    // The leak follows the error down at once and up slowly: a near speaker's onset the
    // detector misses lifts it only a little.
    const double ratio = std::clamp(errorPower / echoPower, kMinLeak, 1.0);
    leak_ += (ratio < leak_ ? kLeakFall : kLeakRise) * (ratio - leak_);
    if (farSmoothed_ > kFarActivePower) {
      pathGain_ += kLeakRise * (echoSmoothed_ / farSmoothed_ - pathGain_);
    }
  }
  return verdict;
}

void DoubleTalkDetector::reset() {
  sinceFar_chunks_ = 1 << 20;
  sinceNear_chunks_ = 1 << 20;
  leak_ = 1.0;
  pathGain_ = 0.0;
  farSmoothed_ = 0.0;
  echoSmoothed_ = 0.0;
}

}  // namespace nimbel::pulse
