#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_input_node.h"

namespace nimbel {

// A microphone input driven by the test or by a signal source: deliver() hands a buffer to the
// installed tap while the engine runs. Setup happens on the main thread; deliver() may come
// from any thread, one call at a time, as an engine's render thread would.
class SimAudioInputNode final : public AudioInputNode {
 public:
  enum class VoiceProcessing { kWorks, kFails, kReportsOff };

  void setVoiceProcessingEnabled(bool enabled) override;
  bool isVoiceProcessingEnabled() const override;
  void setVoiceProcessingAGCEnabled(bool enabled) override;
  AudioFormat outputFormat(std::uint32_t bus) const override;
  void installTap(std::uint32_t bus, std::uint32_t bufferSize_frames, const AudioFormat& format,
                  TapBlock tap) override;
  void removeTap(std::uint32_t bus) override;

  // Main thread, before the engine starts: what the node reports and how voice processing
  // behaves (kFails throws PlatformError with `errorText`).
  void setOutputFormat(const AudioFormat& format);
  void setVoiceProcessingOutcome(VoiceProcessing outcome, std::string errorText = {});

  // Any thread. Calls the tap with `buffer` if one is installed and the engine runs; returns
  // whether it did.
  bool deliver(const PCMBuffer& buffer, const AudioTime& when);

  // Main thread; set by the engine.
  void setEngineRunning(bool running);

  // For tests and the signal source; any thread.
  bool hasTap() const;
  bool isEngineRunning() const;
  std::uint32_t tapBufferSize_frames() const;
  std::optional<AudioFormat> tapFormat() const;
  bool isAGCEnabled() const;

 private:
  mutable std::mutex mutex_;  // held while the tap runs, so removeTap() waits for it
  AudioFormat outputFormat_{SampleFormat::kFloat32, 48000.0, 1, false};
  VoiceProcessing outcome_ = VoiceProcessing::kWorks;
  std::string errorText_;
  bool voiceProcessing_ = false;
  bool agc_ = false;
  bool engineRunning_ = false;
  TapBlock tap_;
  std::uint32_t tapBufferSize_frames_ = 0;
  std::optional<AudioFormat> tapFormat_;
};

}  // namespace nimbel
