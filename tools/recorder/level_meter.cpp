/*
 * Measures 16-bit little-endian audio and lays the result out as one terminal row. add accumulates
 * the peak magnitude and the sum of squares, take turns them into decibels and resets the meter,
 * and formatMeterLine picks the fullest text that fits the width. Silence travels as minus
 * infinity from take to formatDbfs.
 */
#include "recorder/level_meter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nimbel::record {

void LevelMeter::add(const ByteBuffer& pcm16le) {
  // A trailing odd byte is ignored rather than carried over, so each buffer must begin on a sample
  // boundary.
  for (std::size_t i = 0; i + 1 < pcm16le.size(); i += 2) {
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm16le[i] | (pcm16le[i + 1] << 8)));
    // Widening to int first lets -32768 yield 32768, which a signed 16-bit value cannot hold.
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
  // A zero peak keeps the default of minus infinity; a peak of 16384 gives 20 * log10(0.5), about
  // -6.0.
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

std::string formatMeterLine(const MeterReading& reading, std::size_t columns) {
  char peak[16], rms[16];
  formatDbfs(reading.levels.peak_dbfs, peak);
  formatDbfs(reading.levels.rms_dbfs, rms);
  const char* source = reading.source.c_str();
  const char* elapsed = reading.elapsed.c_str();
  const auto frames = static_cast<unsigned long long>(reading.frames);
  const auto missing = static_cast<unsigned long long>(reading.missing);
  char layouts[4][256];
  std::snprintf(layouts[0], sizeof layouts[0],
                "%-10s %s  peak %s dBFS  rms %s dBFS  frames %6llu  missing %llu", source, elapsed,
                peak, rms, frames, missing);
  std::snprintf(layouts[1], sizeof layouts[1], "%-10s %s  peak %s  rms %s  missing %llu", source,
                elapsed, peak, rms, missing);
  std::snprintf(layouts[2], sizeof layouts[2], "%-10s %s  peak %s", source, elapsed, peak);
  std::snprintf(layouts[3], sizeof layouts[3], "%s %s", source, peak);
  for (const char* layout : layouts) {
    const std::string line = layout;
    if (columns == 0 || line.size() < columns)
      return line;
  }
  const std::string shortest = layouts[3];
  // With 10 columns the shortest layout is cut to 9 characters; a width of 0 has already returned
  // the first layout in the loop.
  return shortest.substr(0, columns > 0 ? columns - 1 : 0);
}

}  // namespace nimbel::record
