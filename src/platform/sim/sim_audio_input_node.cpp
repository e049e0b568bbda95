/*
 * Plays the part of an engine's audio input without hardware. Setup calls store the format, the
 * voice-processing outcome and the tap, and deliver() passes a buffer straight to that tap on the
 * calling thread. Every method takes the one mutex. A buffer gets through only once a tap is
 * installed and the engine is marked running, in either order.
 */
#include "platform/sim/sim_audio_input_node.h"

#include <utility>

#include "platform/audio_engine.h"

namespace nimbel {

void SimAudioInputNode::setVoiceProcessingEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Throwing before the assignment leaves the earlier setting in place; switching off never
  // throws, even with kFails.
  if (enabled && outcome_ == VoiceProcessing::kFails) {
    throw PlatformError(errorText_);
  }
  // With kReportsOff a request to enable ends as false without an error, so callers learn of it
  // only through isVoiceProcessingEnabled().
  voiceProcessing_ = enabled && outcome_ == VoiceProcessing::kWorks;
}

bool SimAudioInputNode::isVoiceProcessingEnabled() const {
  std::lock_guard lock(mutex_);
  return voiceProcessing_;
}

void SimAudioInputNode::setVoiceProcessingAGCEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  agc_ = enabled;
}

AudioFormat SimAudioInputNode::outputFormat(std::uint32_t /*bus*/) const {
  std::lock_guard lock(mutex_);
  return outputFormat_;
}

void SimAudioInputNode::installTap(std::uint32_t /*bus*/, std::uint32_t bufferSize_frames,
                                   const AudioFormat& format, TapBlock tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
  tapBufferSize_frames_ = bufferSize_frames;
  tapFormat_ = format;
}

void SimAudioInputNode::removeTap(std::uint32_t /*bus*/) {
  TapBlock removed;
  {
    std::lock_guard lock(mutex_);
    removed = std::move(tap_);
    // A moved-from callable may still test as set; the reset makes hasTap() and deliver() see no
    // tap.
    tap_ = nullptr;
    tapFormat_.reset();
  }
  // The tap's captured state is released outside the lock.
}

void SimAudioInputNode::setOutputFormat(const AudioFormat& format) {
  std::lock_guard lock(mutex_);
  outputFormat_ = format;
}

void SimAudioInputNode::setVoiceProcessingOutcome(VoiceProcessing outcome, std::string errorText) {
  std::lock_guard lock(mutex_);
  outcome_ = outcome;
  errorText_ = std::move(errorText);
}

bool SimAudioInputNode::deliver(const PCMBuffer& buffer, const AudioTime& when) {
  std::lock_guard lock(mutex_);
  if (!tap_ || !engineRunning_) {
    return false;
  }
  // The mutex is held here and is not recursive, so a tap must not call back into this node.
  tap_(buffer, when);
  return true;
}

void SimAudioInputNode::setEngineRunning(bool running) {
  std::lock_guard lock(mutex_);
  engineRunning_ = running;
}

bool SimAudioInputNode::hasTap() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(tap_);
}

bool SimAudioInputNode::isEngineRunning() const {
  std::lock_guard lock(mutex_);
  return engineRunning_;
}

std::uint32_t SimAudioInputNode::tapBufferSize_frames() const {
  std::lock_guard lock(mutex_);
  return tapBufferSize_frames_;
}

std::optional<AudioFormat> SimAudioInputNode::tapFormat() const {
  std::lock_guard lock(mutex_);
  return tapFormat_;
}

bool SimAudioInputNode::isAGCEnabled() const {
  std::lock_guard lock(mutex_);
  return agc_;
}

}  // namespace nimbel
