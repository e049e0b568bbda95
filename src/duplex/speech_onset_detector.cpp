#include "duplex/speech_onset_detector.h"

#include <cmath>

namespace nimbel {
namespace {
// kSpeechLevel_dbfs as a mean square of samples scaled to full scale 1.0.
const double kSpeechPower = std::pow(10.0, SpeechOnsetDetector::kSpeechLevel_dbfs / 10.0);
}  // namespace

int SpeechOnsetDetector::feed(const std::uint8_t* pcm, std::size_t bytes) {
  reports_ = 0;
  std::size_t i = 0;
  if (pendingByte_ >= 0 && bytes > 0) {
    // A sample split across two pieces.
    const auto sample = static_cast<std::int16_t>(pendingByte_ | (pcm[0] << 8));
    frameSum_ += double(sample) * sample;
    pendingByte_ = -1;
    i = 1;
    if (++frameFill_ == kFrame_samples) {
      frameEnded();
    }
  }
  for (; i + 1 < bytes; i += 2) {
    const auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    frameSum_ += double(sample) * sample;
    if (++frameFill_ == kFrame_samples) {
      frameEnded();
    }
  }
  if (i < bytes) {
    pendingByte_ = pcm[i];
  }
  return reports_;
}

void SpeechOnsetDetector::frameEnded() {
  const double power = frameSum_ / (32768.0 * 32768.0) / double(kFrame_samples);
  frameSum_ = 0.0;
  frameFill_ = 0;
  if (power > kSpeechPower) {
    ++speechRun_;
    quietRun_ = 0;
    if (!speaking_ && speechRun_ >= kOnsetFrames) {
      speaking_ = true;
      sinceReport_frames_ = 0;
      ++reports_;
      return;
    }
    // Reported again on speech, not in the pauses the utterance is held through.
    if (speaking_ && ++sinceReport_frames_ >= kReportFrames) {
      sinceReport_frames_ = 0;
      ++reports_;
    }
    return;
  }
  speechRun_ = 0;
  ++sinceReport_frames_;
  if (++quietRun_ >= kQuietFrames) {
    speaking_ = false;
  }
}

}  // namespace nimbel
