#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

// Live levels of playback streams for the picker's rows, as a volume meter reads them: a
// peak-detecting monitor of each stream, one channel, kReadings_hz readings a second. Measuring
// only: nothing of it is recorded.
class PlaybackLevels {
 public:
  struct Watched {
    std::string row;               // the row the stream's level belongs to
    std::uint32_t playbackStream;  // the server's index of the playback stream
    std::string monitorSource;     // the monitor of the output it plays on

    bool operator==(const Watched&) const = default;
  };

  explicit PlaybackLevels(PulseConnection& connection) : connection_(connection) {}
  // Any thread but the loop's.
  ~PlaybackLevels();

  // Any thread but the loop's. Meters exactly `streams` from now on: new ones are opened, those
  // no longer listed (or whose stream ended or moved) are closed or opened again.
  void watch(const std::vector<Watched>& streams);
  // Any thread. Each row's highest peak since the last call, 0 to 1; rows without a reading are
  // left out.
  std::map<std::string, double> take();

  static constexpr std::uint32_t kReadings_hz = 25;

 private:
  struct Meter {
    PlaybackLevels* owner = nullptr;
    Watched watched;
    pa_stream* stream = nullptr;
  };
  static void onReadable(pa_stream* stream, std::size_t bytes, void* meter);

  PulseConnection& connection_;
  std::map<std::uint32_t, std::unique_ptr<Meter>> meters_;  // under the loop's lock
  std::mutex mutex_;
  std::map<std::string, double> peaks_;  // under mutex_
};

}  // namespace nimbel::pulse
