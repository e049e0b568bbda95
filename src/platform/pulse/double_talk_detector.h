#pragma once

namespace nimbel::pulse {

// A far chunk quieter than this mean square (-60 dBFS) is silence.
inline constexpr double kFarActivePower = 1e-6;

// Tells, chunk by chunk, whether a near speaker talks while the far end plays, from the
// powers (mean squares, full scale 1.0) of the aligned far end, the microphone, the linear
// filter's echo estimate and its error (microphone less estimate). Once the filter has converged,
// the error holds a known small share of the echo estimate (the leak, tracked while only the far
// end plays); an error well above that share, and a sizeable part of the microphone's own power, is
// a near speaker. Where the filter has not learnt the far end's current sound yet, its estimate
// falls short, so the share is also taken of what the path's gain makes of the far end itself. The
// verdict slows the filter's learning while the near speaker talks and tells the residual echo
// suppressor how much echo to expect. Single-threaded.
class DoubleTalkDetector {
 public:
  struct Verdict {
    // The far end played within the filter's span: echo may be in the microphone.
    bool echoPossible = false;
    bool nearActive = false;
    // A near speaker talked within the last 300 ms: their speech goes on through
    // the short gaps between words, where the error alone would look like echo.
    bool nearRecently = false;
    // Learning step scale for the filter, 0 to 1.
    float adaptation = 0.0f;
    // Power of the echo expected to be left in the error.
    double expectedResidual = 0.0;
  };
  explicit DoubleTalkDetector(int tailChunks) : tailChunks_(tailChunks) {}

  // `converged`: the filter takes the echo down (the convergence guard's verdict).
  Verdict observe(double farPower, double nearPower, double echoPower, double errorPower,
                  bool converged);
  void reset();
  double leak() const { return leak_; }
  double pathGain() const { return pathGain_; }

 private:
  const int tailChunks_;
  int sinceFar_chunks_ = 1 << 20;
  int sinceNear_chunks_ = 1 << 20;
  double leak_ = 1.0;
  // Power of the echo estimate over the far end's: the echo path's gain.
  double pathGain_ = 0.0;
  double farSmoothed_ = 0.0;
  double echoSmoothed_ = 0.0;
};

}  // namespace nimbel::pulse
