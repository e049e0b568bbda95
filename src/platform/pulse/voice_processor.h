#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/echo_chain.h"

namespace webrtc {
class AudioProcessing;
}

namespace nimbel::pulse {

// Echo cancellation, noise suppression and gain control on one mono microphone signal, with
// what the engine plays as the far end, in 10 ms chunks. The echo goes in our own chain
// (EchoChain), which finds the echo's delay in the signals and lets a near speaker through
// double talk; webrtc-audio-processing then filters out rumble, suppresses noise and controls
// the gain. Made on the main thread; afterwards used only on the sound server's loop thread
// (both streams' callbacks run there), so it takes no lock of its own.
class VoiceProcessor {
 public:
  // Nothing, with the reason in `error`, when the library cannot be set up for these rates.
  static std::unique_ptr<VoiceProcessor> create(int nearRate_hz, int farRate_hz,
                                                std::string& error);
  ~VoiceProcessor();

  // Any time before or between chunks.
  void setGainControlEnabled(bool enabled);

  // Far end: mono samples at the far rate, just handed to the server for playing.
  void addFarEnd(const float* samples, std::size_t frames);
  // Near end: mono samples at the near rate. Processed samples are appended to output().
  void addNearEnd(const float* samples, std::size_t frames);

  std::vector<float>& output() { return output_; }
  int nearRate_hz() const { return nearRate_hz_; }

 private:
  VoiceProcessor(std::unique_ptr<webrtc::AudioProcessing> processing, int nearRate_hz,
                 int farRate_hz);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  const int nearRate_hz_;
  EchoChain echo_;
  std::vector<float> output_;
};

}  // namespace nimbel::pulse
