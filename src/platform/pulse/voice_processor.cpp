#include "platform/pulse/voice_processor.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <algorithm>

namespace nimbel::pulse {
namespace {
// Mean square of a chunk (full scale 1.0).
double chunkPower(const std::vector<float>& chunk) {
  double sum = 0.0;
  for (const float sample : chunk) {
    sum += double(sample) * sample;
  }
  return sum / double(chunk.size());
}
}  // namespace

std::unique_ptr<VoiceProcessor> VoiceProcessor::create(int nearRate_hz, int farRate_hz,
                                                       Canceller canceller, std::string& error) {
  webrtc::Config config;
  // The long filter is what holds the echo of the server's playback and record buffers
  // (16 to 24 dB without it, 40 to 100 with it); the delay search re-finds the echo when a
  // playback underrun shifts it.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
  if (!processing) {
    error = "Voice processing could not be created.";
    return nullptr;
  }
  webrtc::ProcessingConfig streams;
  streams.input_stream() = webrtc::StreamConfig(nearRate_hz, 1);
  streams.output_stream() = webrtc::StreamConfig(nearRate_hz, 1);
  streams.reverse_input_stream() = webrtc::StreamConfig(farRate_hz, 1);
  streams.reverse_output_stream() = webrtc::StreamConfig(farRate_hz, 1);
  // High echo suppression and noise suppression: lower levels keep at most 3 to 4 dB more of
  // a near speaker talking over the played speech, but leave 11 to 24 dB of echo in some runs;
  // without noise suppression, residual echo stays too.
  const bool webrtcCancels = canceller == Canceller::kWebrtc;
  if (processing->Initialize(streams) != webrtc::AudioProcessing::kNoError ||
      processing->high_pass_filter()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->enable_drift_compensation(false) !=
          webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->set_suppression_level(
          webrtc::EchoCancellation::kHighSuppression) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->Enable(webrtcCancels) != webrtc::AudioProcessing::kNoError ||
      processing->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh) !=
          webrtc::AudioProcessing::kNoError ||
      processing->noise_suppression()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital) !=
          webrtc::AudioProcessing::kNoError) {
    error = "Voice processing could not be set up for " + std::to_string(nearRate_hz) + " Hz.";
    return nullptr;
  }
  return std::unique_ptr<VoiceProcessor>(
      new VoiceProcessor(std::move(processing), nearRate_hz, farRate_hz, canceller));
}

VoiceProcessor::VoiceProcessor(std::unique_ptr<webrtc::AudioProcessing> processing, int nearRate_hz,
                               int farRate_hz, Canceller canceller)
    : processing_(std::move(processing)),
      nearRate_hz_(nearRate_hz),
      farRate_hz_(farRate_hz),
      nearChunk_(static_cast<std::size_t>(nearRate_hz / 100)),
      farChunk_(static_cast<std::size_t>(farRate_hz / 100)),
      presence_(
          EchoPresenceDetector::Settings{.nearRate_hz = nearRate_hz, .farRate_hz = farRate_hz}) {
  output_.reserve(static_cast<std::size_t>(nearRate_hz / 10));
  if (canceller == Canceller::kChain) {
    chain_ = std::make_unique<EchoChain>(nearRate_hz, farRate_hz);
  }
}

void VoiceProcessor::playbackHeardLater(std::int64_t later_us, std::int64_t behindWritten_frames) {
  if (chain_) {
    chain_->playbackHeardLater(later_us, behindWritten_frames);
  }
}

VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::setGainControlEnabled(bool enabled) {
  processing_->gain_control()->Enable(enabled);
}

void VoiceProcessor::addFarEnd(const float* samples, std::size_t frames) {
  presence_.addFarEnd(samples, frames);
  if (chain_) {
    chain_->addFarEnd(samples, frames);
    return;
  }
  const webrtc::StreamConfig config(farRate_hz_, 1);
  while (frames > 0) {
    const std::size_t take = std::min(frames, farChunk_.size() - farFill_);
    std::copy_n(samples, take, farChunk_.data() + farFill_);
    farFill_ += take;
    samples += take;
    frames -= take;
    if (farFill_ == farChunk_.size()) {
      farChunkPower_ = chunkPower(farChunk_);
      float* channel = farChunk_.data();
      processing_->ProcessReverseStream(&channel, config, config, &channel);
      farFill_ = 0;
    }
  }
}

void VoiceProcessor::addNearEnd(const float* samples, std::size_t frames, int delay_ms) {
  while (frames > 0) {
    const std::size_t take = std::min(frames, nearChunk_.size() - nearFill_);
    std::copy_n(samples, take, nearChunk_.data() + nearFill_);
    nearFill_ += take;
    samples += take;
    frames -= take;
    if (nearFill_ == nearChunk_.size()) {
      processNearChunk(delay_ms);
      nearFill_ = 0;
    }
  }
}

void VoiceProcessor::processNearChunk(int delay_ms) {
  const webrtc::StreamConfig config(nearRate_hz_, 1);
  processing_->set_stream_delay_ms(delay_ms);
  presence_.observe(nearChunk_.data(), nearChunk_.size());
  // Without an echo, a canceller only suppresses the near speaker while the far end plays
  // (webrtc's by 20 to 50 dB; the chain mutes until it gives up on finding one), and the guard
  // waits for a convergence that never comes: they stand aside. An echo found again meets a
  // fresh canceller (re-enabling webrtc's resets it, with no allocation) and the guard until it
  // has taken the echo down.
  const bool cancelEcho = !presence_.echoAbsent();
  if (cancelEcho != echoCancelled_) {
    echoCancelled_ = cancelEcho;
    if (chain_) {
      if (cancelEcho) {
        chain_->relearn();
      }
    } else {
      processing_->echo_cancellation()->Enable(cancelEcho);
      if (cancelEcho) {
        guard_.reset();
      }
    }
  }
  float* channel = nearChunk_.data();
  if (chain_) {
    // The chain follows the microphone throughout, so that it knows the delay when an echo is
    // heard again; it hands out one chunk for each chunk in.
    chain_->addNearEnd(nearChunk_.data(), nearChunk_.size());
    chain_->output().clear();
    // Noise suppression runs on the chain's output before its gain, so that a silence of the
    // chain's (the echo unknown) does not leave it to learn the noise afresh after.
    const std::vector<float>& cancelled = chain_->lastChunkBeforeGain();
    const float gain = echoCancelled_ ? chain_->lastGain() : 1.0f;
    if (echoCancelled_ && cancelled.size() == nearChunk_.size()) {
      std::copy(cancelled.begin(), cancelled.end(), nearChunk_.begin());
    }
    // On an error the chunk passes as it is rather than leaving a gap in the recording.
    processing_->ProcessStream(&channel, config, config, &channel);
    if (gain < 1.0f) {
      for (float& sample : nearChunk_) {
        sample *= gain;
      }
    }
    output_.insert(output_.end(), nearChunk_.begin(), nearChunk_.end());
    return;
  }
  const double nearPower = chunkPower(nearChunk_);
  // On an error the chunk passes unprocessed rather than leaving a gap in the recording.
  processing_->ProcessStream(&channel, config, config, &channel);
  const float guardGain = guard_.observe(farChunkPower_, nearPower, chunkPower(nearChunk_));
  const float gain = echoCancelled_ ? guardGain : 1.0f;
  if (gain < 1.0f) {
    for (float& sample : nearChunk_) {
      sample *= gain;
    }
  }
  output_.insert(output_.end(), nearChunk_.begin(), nearChunk_.end());
}

}  // namespace nimbel::pulse
