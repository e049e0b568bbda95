#include "platform/pulse/voice_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <algorithm>

namespace nimbel::pulse {

std::unique_ptr<VoiceProcessor> VoiceProcessor::create(int nearRate_hz, int farRate_hz,
                                                       std::string& error) {
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create());
  if (!processing) {
    error = "Voice processing could not be created.";
    return nullptr;
  }
  webrtc::ProcessingConfig streams;
  streams.input_stream() = webrtc::StreamConfig(nearRate_hz, 1);
  streams.output_stream() = webrtc::StreamConfig(nearRate_hz, 1);
  streams.reverse_input_stream() = webrtc::StreamConfig(farRate_hz, 1);
  streams.reverse_output_stream() = webrtc::StreamConfig(farRate_hz, 1);
  // Echo is out before the signal gets here; webrtc's own canceller stays off.
  if (processing->Initialize(streams) != webrtc::AudioProcessing::kNoError ||
      processing->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) !=
          webrtc::AudioProcessing::kNoError ||
      processing->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) !=
          webrtc::AudioProcessing::kNoError) {
    error = "Voice processing could not be set up for " + std::to_string(nearRate_hz) + " Hz.";
    return nullptr;
  }
  return std::unique_ptr<VoiceProcessor>(
      new VoiceProcessor(std::move(processing), nearRate_hz, farRate_hz));
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<webrtc::AudioProcessing> processing, int nearRate_hz,
                               int farRate_hz)
    : processing_(std::move(processing)),
      nearRate_hz_(nearRate_hz),
      echo_(nearRate_hz, farRate_hz) {
  output_.reserve(static_cast<std::size_t>(nearRate_hz / 10));
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::setGainControlEnabled(bool enabled) {
  processing_->gain_control()->Enable(enabled);
}

void VoiceProcessor::addFarEnd(const float* samples, std::size_t frames) {
  echo_.addFarEnd(samples, frames);
}

void VoiceProcessor::addNearEnd(const float* samples, std::size_t frames) {
  echo_.addNearEnd(samples, frames);
  // The chain hands out whole 10 ms chunks.
  std::vector<float>& cancelled = echo_.output();
  const webrtc::StreamConfig config(nearRate_hz_, 1);
  const auto chunk = static_cast<std::size_t>(nearRate_hz_ / 100);
  for (std::size_t at = 0; at + chunk <= cancelled.size(); at += chunk) {
    float* channel = cancelled.data() + at;
    // On an error the chunk passes unprocessed rather than leaving a gap in the recording.
    processing_->ProcessStream(&channel, config, config, &channel);
  }
  output_.insert(output_.end(), cancelled.begin(), cancelled.end());
  cancelled.clear();
}

}  // namespace nimbel::pulse
