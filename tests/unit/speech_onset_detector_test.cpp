/*
 * Checks at what times the detector reports speech, using made-up tones and near silence. tone
 * produces the bytes of one stretch, reportTimes joins the stretches and feeds them piece by piece
 * to a fresh detector, and the table compares the times with those expected. A report is dated by
 * the end of the piece that caused it, so times are only as fine as the pieces: 640 bytes are 20
 * ms.
 */
#include "duplex/speech_onset_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace nimbel {
namespace {

// 16-bit little-endian samples of a 300 Hz sine at `level_dbfs` RMS, `ms` long at 16 kHz.
std::vector<std::uint8_t> tone(double level_dbfs, int ms) {
  std::vector<std::uint8_t> bytes;
  // The square root of 2 turns the RMS level into a peak: -20 dBFS gives about 0.1 * 32767 * 1.414
  // = 4634.
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, level_dbfs / 20) * 32767;
  for (int i = 0; i < ms * 16; ++i) {
    const auto sample = static_cast<std::int16_t>(std::lrint(amplitude * std::sin(i * 0.1178)));
    bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
    bytes.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
  }
  return bytes;
}

// The time of each report, in ms from the start, feeding the signal in `piece_bytes` pieces.
std::vector<int> reportTimes(const std::vector<std::vector<std::uint8_t>>& stretches,
                             std::size_t piece_bytes = 640) {
  std::vector<std::uint8_t> all;
  for (const auto& stretch : stretches) {
    all.insert(all.end(), stretch.begin(), stretch.end());
  }
  SpeechOnsetDetector detector;
  std::vector<int> times;
  for (std::size_t at = 0; at < all.size(); at += piece_bytes) {
    const std::size_t size = std::min(piece_bytes, all.size() - at);
    for (int n = detector.feed(all.data() + at, size); n > 0; --n) {
      // 16 samples of 2 bytes make 32 bytes a millisecond. With pieces of 101 bytes, the 51st ends
      // at byte 5151, which is reported as 160 ms.
      times.push_back(static_cast<int>((at + size) / 32));
    }
  }
  return times;
}

TEST(SpeechOnsetDetector, ReportsSpeechAtItsOnsetAndWhileItGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> signal;
    std::vector<int> reports_ms;
    std::size_t piece_bytes = 640;
  };
  const Case cases[] = {
      {"silence", {tone(-120, 1000)}, {}},
      {"residual echo at -50 dBFS", {tone(-50, 1000)}, {}},
      {"a click of 40 ms", {tone(-120, 200), tone(-20, 40), tone(-120, 500)}, {}},
      {"speech from 200 ms: onset after 60 ms, then every 100 ms of it",
       {tone(-120, 200), tone(-30, 300), tone(-120, 500)},
       {260, 360, 460}},
      {"a 200 ms pause does not end the utterance: no onset, a report on its speech",
       {tone(-30, 100), tone(-120, 200), tone(-30, 100)},
       {60, 320}},
      {"after 300 ms of quiet a new onset",
       {tone(-30, 100), tone(-120, 400), tone(-30, 100)},
       {60, 560}},
      {"odd pieces: samples split across feeds", {tone(-120, 100), tone(-30, 100)}, {160}, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reportTimes(c.signal, c.piece_bytes), c.reports_ms);
  }
}

}  // namespace
}  // namespace nimbel
