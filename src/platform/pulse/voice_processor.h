#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/convergence_guard.h"
#include "platform/pulse/echo_chain.h"
#include "platform/pulse/echo_presence_detector.h"

namespace webrtc {
class AudioProcessing;
}

namespace nimbel::pulse {

// Echo cancellation, noise suppression and gain control on one mono microphone signal, with
// what the engine plays as the far end. Wraps webrtc-audio-processing, which works in 10 ms
// chunks; both directions are cut into chunks here. The echo is taken out by webrtc's canceller
// or by our own chain (EchoChain, which lets a near speaker through double talk), webrtc then
// filtering rumble, suppressing noise and controlling the gain. Made on the main thread; afterwards
// used only on the sound server's loop thread (both streams' callbacks run there), so it takes no
// lock of its own.
class VoiceProcessor {
 public:
  enum class Canceller { kWebrtc, kChain };
  // Nothing, with the reason in `error`, when the library cannot be set up for these rates.
  static std::unique_ptr<VoiceProcessor> create(int nearRate_hz, int farRate_hz,
                                                Canceller canceller, std::string& error);
  ~VoiceProcessor();

  // Any time before or between chunks.
  void setGainControlEnabled(bool enabled);

  // Far end: mono samples at the far rate, just handed to the server for playing.
  void addFarEnd(const float* samples, std::size_t frames);
  // Near end: mono samples at the near rate. `delay_ms` is how long after being added as far
  // end a sound is heard in the near end. Processed samples are appended to output().
  void addNearEnd(const float* samples, std::size_t frames, int delay_ms);
  // The playback stalled where `behindWritten_frames` (far rate) before the newest far end was
  // being heard, and is heard `later_us` later from there on (the chain follows at once;
  // webrtc's delay search finds it by itself).
  void playbackHeardLater(std::int64_t later_us, std::int64_t behindWritten_frames);

  std::vector<float>& output() { return output_; }
  int nearRate_hz() const { return nearRate_hz_; }

 private:
  VoiceProcessor(std::unique_ptr<webrtc::AudioProcessing> processing, int nearRate_hz,
                 int farRate_hz, Canceller canceller);
  void processNearChunk(int delay_ms);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  const int nearRate_hz_;
  const int farRate_hz_;
  std::vector<float> nearChunk_;
  std::vector<float> farChunk_;
  std::size_t nearFill_ = 0;
  std::size_t farFill_ = 0;
  std::vector<float> output_;
  // Keeps the echo out of a fresh processor until the canceller has taken it down: webrtc
  // lets the first half second of played speech through. The far end is not aligned here, so
  // "recently played" spans the guard's tail (the canceller's buffers and the echo path).
  ConvergenceGuard guard_{ConvergenceGuard::Settings{.tailChunks = 30}};
  // A microphone that does not hear the far end (headphones) gives the canceller no echo to
  // take down: the canceller (either) and the guard stand aside while none is found, and take
  // the echo on afresh once one is.
  EchoPresenceDetector presence_;
  bool echoCancelled_ = true;   // the canceller's output used, and the guard in force
  double farChunkPower_ = 0.0;  // the last 10 ms of far end
  // With Canceller::kChain; webrtc's canceller is off then.
  std::unique_ptr<EchoChain> chain_;
};

}  // namespace nimbel::pulse
