#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/convergence_guard.h"
#include "platform/pulse/double_talk_detector.h"
#include "platform/pulse/echo_alignment.h"
#include "platform/pulse/far_end_history.h"
#include "platform/pulse/linear_echo_filter.h"
#include "platform/pulse/residual_echo_suppressor.h"

namespace webrtc {
class AudioProcessing;
}

namespace nimbel::pulse {

// Echo cancellation, noise suppression and gain control on one mono microphone signal, with
// what the engine plays as the far end, in 10 ms chunks. The echo is taken out by a linear
// filter, a residual echo suppressor and, while the filter is still learning, a convergence
// guard; webrtc-audio-processing then filters, denoises and levels what is left. Made on the main
// thread; afterwards used only on the sound server's loop thread (both streams' callbacks run
// there), so it takes no lock of its own.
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
  // Near end: mono samples at the near rate. `heardFar_frames`: the far-end position (frames
  // at the far rate since the first addFarEnd) being heard when the last of these samples was
  // recorded, when the streams' timing gives one. Processed samples are appended to output().
  void addNearEnd(const float* samples, std::size_t frames,
                  std::optional<std::int64_t> heardFar_frames);

  std::vector<float>& output() { return output_; }
  int nearRate_hz() const { return nearRate_hz_; }

 private:
  VoiceProcessor(std::unique_ptr<webrtc::AudioProcessing> processing, int nearRate_hz,
                 int farRate_hz);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  const int nearRate_hz_;
  const int farRate_hz_;
  void processChunk(std::optional<std::int64_t> heardFar_frames);

  FarEndHistory far_;
  EchoAlignment alignment_;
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
  std::vector<float> output_;
};

}  // namespace nimbel::pulse
