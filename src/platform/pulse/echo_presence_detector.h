#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pulse/echo_delay_estimator.h"
#include "platform/pulse/far_end_history.h"

namespace nimbel::pulse {

// Whether the microphone hears the far end at all, from the two signals: the far end as it is
// written and the raw microphone, correlated by an EchoDelayEstimator. With headphones, or
// speakers the microphone does not pick up, windows in which both sound find no echo; after
// `absentWindows` of them in a row the echo is taken as absent, so that a convergence guard,
// which waits for an echo to be taken down, does not mute the user whenever the far end plays.
// `presentWindows` windows in a row that find an echo at the same delay (the headphones came
// off) make it present again. Windows in which the far end or the microphone is silent tell
// nothing either way. Until the first verdict the echo is taken as present. An echo more than
// about 15 dB under a near speaker who talks from the start is hidden from the windows until
// they pause (a -21 dB echo here: taken as absent for 3 s of talk). Single-threaded (the sound
// server's loop thread); allocates only when a far block is longer than any before (the
// resampler's buffer). About 80 µs per 10 ms chunk on average, the correlation every fifth.
class EchoPresenceDetector {
 public:
  struct Settings {
    int nearRate_hz = 16000;
    int farRate_hz = 24000;
    // Windows come every 50 ms, each over the last 500 ms: with both sounding from the start,
    // the verdict "absent" comes 0.5 s + (absentWindows - 1) × 50 ms in.
    int absentWindows = 8;
    // Once an echo was found, more: a user talking over a quiet echo hides it from some
    // windows, and each change back meets a canceller that learns afresh.
    int absentAfterEchoWindows = 40;
    int presentWindows = 2;
  };
  explicit EchoPresenceDetector(const Settings& settings);

  // Far end: mono samples at the far rate, just handed to the server for playing.
  void addFarEnd(const float* samples, std::size_t frames);
  // Near end: the raw microphone at the near rate, after the far end it may hear was added.
  void observe(const float* samples, std::size_t frames);

  bool echoAbsent() const { return absent_; }

 private:
  const Settings settings_;
  FarEndHistory far_;
  EchoDelayEstimator delay_;
  std::int64_t windowsTaken_ = 0;
  int noEchoWindows_ = 0;
  int agreeingEchoWindows_ = 0;
  std::int64_t echoAt_frames_ = 0;
  bool absent_ = false;
  bool echoFound_ = false;
};

}  // namespace nimbel::pulse
