#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace nimbel::record {

// Peak and RMS of a stretch of 16-bit samples, in dB relative to full scale (32768): a
// full-scale square wave reads 0 / 0, a full-scale sine 0 / -3.01, silence -inf / -inf.
struct Levels {
  double peak_dbfs = -std::numeric_limits<double>::infinity();
  double rms_dbfs = -std::numeric_limits<double>::infinity();
};

// Collects samples until read, so that each refresh of a meter shows what arrived since the
// last one.
class LevelMeter {
 public:
  void add(const ByteBuffer& pcm16le);
  // The levels since the last take(), or nothing when no sample arrived; starts afresh.
  std::optional<Levels> take();

 private:
  std::uint64_t samples_ = 0;
  std::uint32_t peak_ = 0;
  double sumOfSquares_ = 0;
};

// Formats a level for a meter: "-12.0", or " -inf" for silence; always 5 characters for values
// down to -99.9 dBFS.
const char* formatDbfs(double dbfs, char (&text)[16]);

// What one source's meter line shows.
struct MeterReading {
  std::string source;   // "microphone" or "system"
  std::string elapsed;  // time since the start, " 0:04.2"
  Levels levels;
  std::uint64_t frames = 0;
  std::uint64_t missing = 0;
};

// The meter line for a terminal `columns` wide (0: no limit): the fullest of a few layouts that
// ends before the last column, cut short if even the shortest does not. A meter must stay on
// one row: the meters are redrawn by moving the cursor up one row per line, and a line that
// wraps (or reaches the last column) would make every redraw scroll the screen.
std::string formatMeterLine(const MeterReading& reading, std::size_t columns);

}  // namespace nimbel::record
