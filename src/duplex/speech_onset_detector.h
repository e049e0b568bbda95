#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbel {

// Finds a speaker talking in the processed microphone of a voice-duplex capture: an energy
// detector on 20 ms frames of 16 kHz 16-bit samples. Speech is a frame above
// kSpeechLevel_dbfs (RMS); an utterance starts with kOnsetFrames such frames in a row and ends
// after kQuietFrames below it, so its short pauses do not end it. The utterance is reported at
// its onset and again on speech kReportFrames or more after its last report, so that a response
// that starts while the user is already talking hears of it too. The voice processing leaves the
// played voice out of these samples, so it counts as quiet. Runs on the tap thread; feed() only
// counts.
class SpeechOnsetDetector {
 public:
  static constexpr double kSpeechLevel_dbfs = -40.0;
  static constexpr int kOnsetFrames = 3;   // 60 ms
  static constexpr int kQuietFrames = 15;  // 300 ms
  static constexpr int kReportFrames = 5;  // 100 ms
  static constexpr std::size_t kFrame_samples = 320;

  // 16-bit little-endian mono samples at 16 kHz, in pieces of any size. The number of reports
  // (an onset, or an utterance going on) within them: 0 or 1 for pieces up to 100 ms.
  int feed(const std::uint8_t* pcm, std::size_t bytes);

 private:
  void frameEnded();

  double frameSum_ = 0.0;
  std::size_t frameFill_ = 0;
  int speechRun_ = 0;
  int quietRun_ = kQuietFrames;  // the start counts as quiet
  bool speaking_ = false;
  int sinceReport_frames_ = 0;
  int reports_ = 0;
  int pendingByte_ = -1;
};

}  // namespace nimbel
