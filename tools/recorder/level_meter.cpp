#include "recorder/level_meter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nimbel::record {

void LevelMeter::add(const ByteBuffer& pcm16le) {
  for (std::size_t i = 0; i + 1 < pcm16le.size(); i += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm16le[i] | (pcm16le[i + 1] << 8)));
    const std::uint32_t magnitude = static_cast<std::uint32_t>(std::abs(int{sample}));
    if (magnitude > peak_)
      peak_ = magnitude;
    sumOfSquares_ += static_cast<double>(sample) * sample;
    ++samples_;
  }
}

std::optional<Levels> LevelMeter::take() {
  if (samples_ == 0)
    return std::nullopt;
  constexpr double kFullScale = 32768.0;
  Levels levels;
  if (peak_ > 0)
    levels.peak_dbfs = 20.0 * std::log10(peak_ / kFullScale);
  if (sumOfSquares_ > 0) {
    levels.rms_dbfs = 20.0 * std::log10(std::sqrt(sumOfSquares_ / samples_) / kFullScale);
  }
  *this = LevelMeter();
  return levels;
}

const char* formatDbfs(double dbfs, char (&text)[16]) {
  if (!std::isfinite(dbfs) || dbfs < -99.9) {
    std::snprintf(text, sizeof text, " -inf");
  } else {
    std::snprintf(text, sizeof text, "%5.1f", dbfs);
  }
  return text;
}

}  // namespace nimbel::record
