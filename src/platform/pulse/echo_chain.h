#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/pulse/convergence_guard.h"
#include "platform/pulse/double_talk_detector.h"
#include "platform/pulse/echo_delay_estimator.h"
#include "platform/pulse/far_end_history.h"
#include "platform/pulse/linear_echo_filter.h"
#include "platform/pulse/residual_echo_suppressor.h"

namespace nimbel::pulse {

// Echo cancellation that lets a near speaker through double talk, on one mono microphone signal
// with what the engine plays as the far end, in 10 ms chunks: the far end aligned to the
// microphone by the delay found in the signals themselves, a linear filter, a double-talk
// detector, a residual echo suppressor and, while the filter is still learning, a convergence
// guard. Until the delay is found, and while the far end may have moved against it, the
// output is silent whenever the far end played within the delay's search span; a microphone in
// which no echo is found over seconds of far speech does not hear it, and passes. A playback
// stall the engine is told of (the server ran out of what we wrote) moves the alignment at
// once; a move nobody reports (a loopback or device on the server ran dry) starts with a
// microphone that falls silent where the filter expects echo, and from that chunk on the output
// is silent while the far end plays until the estimate finds the echo again (README, "Echo
// cancellation in voice-duplex"). Made on the main thread; afterwards used only on the sound
// server's loop thread (both streams' callbacks run there), so it takes no lock of its own.
class EchoChain {
 public:
  EchoChain(int nearRate_hz, int farRate_hz);

  // Far end: mono samples at the far rate, just handed to the server for playing.
  void addFarEnd(const float* samples, std::size_t frames);
  // Near end: mono samples at the near rate. Processed samples are appended to output().
  void addNearEnd(const float* samples, std::size_t frames);
  // The playback stalled where `behindWritten_frames` (at the far rate) before the newest far
  // end added was being heard: from there on it is heard `later_us` later than before. The
  // echo is followed from the chunk that hears that point, without waiting for the delay
  // estimate to find it again.
  void playbackHeardLater(std::int64_t later_us, std::int64_t behindWritten_frames);

  // The microphone may hear the far end along a new path (headphones taken off): the filter and
  // the guard learn afresh, and the echo is kept out until the delay is confirmed or found anew.
  void relearn();

  std::vector<float>& output() { return output_; }
  // The last chunk output before its gain, and that gain (the convergence guard's, or silence
  // while the echo is unknown): noise suppression after the chain follows the microphone
  // through the silences when it runs on the one and applies the other afterwards.
  const std::vector<float>& lastChunkBeforeGain() const { return errorChunk_; }
  float lastGain() const { return lastGain_; }
  int nearRate_hz() const { return nearRate_hz_; }

 private:
  const int nearRate_hz_;
  const int farRate_hz_;
  void processChunk();
  // Refills the filter's span from the far end at the offset, so that what it learnt applies
  // from the chunk starting at `chunkStart` on.
  void realignFilter(std::int64_t chunkStart);

  FarEndHistory far_;
  EchoDelayEstimator delay_;
  LinearEchoFilter filter_;
  DoubleTalkDetector doubleTalk_;
  ResidualEchoSuppressor suppressor_;
  ConvergenceGuard guard_;
  std::vector<float> nearChunk_;
  std::vector<float> farChunk_;
  std::vector<float> errorChunk_;
  std::vector<float> echoChunk_;
  std::size_t nearFill_ = 0;
  std::int64_t near_frames_ = 0;
  // The far position after the last far sample above silence.
  std::int64_t farActiveUntil_frames_ = -(1 << 30);
  // Near frames processed while the far end played and no echo had been found.
  std::int64_t unalignedFar_frames_ = 0;
  int errorOverMicrophone_chunks_ = 0;
  // The alignment moved (a told stall, a move the estimate found) and the filter has not yet
  // taken a clear echo down with it.
  bool unproven_ = false;
  float lastGain_ = 1.0f;
  struct Stall {
    std::int64_t at_frames;     // far position, near rate
    std::int64_t later_frames;  // near rate
  };
  std::deque<Stall> pendingStalls_;  // told by playbackHeardLater(), not yet heard
  std::int64_t stalled_frames_ = 0;  // near frames still to come that hear the stall
  int chunksSinceStall_ = 1 << 20;   // chunks since the last that heard a stall
  std::vector<float> output_;
};

}  // namespace nimbel::pulse
