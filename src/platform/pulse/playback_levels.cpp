/*
 * Keeps a peak-detecting record stream for each watched playback stream and holds every row's
 * highest reading until it is collected. watch() brings the open meters in line with the list
 * under the loop's lock, onReadable() folds arriving readings into peaks_, and take() empties it.
 * peaks_ has a mutex of its own, so collecting doesn't wait for the loop's lock.
 */
#include "platform/pulse/playback_levels.h"

#include <algorithm>
#include <utility>

#include "platform/pulse/pulse_stream.h"

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

PlaybackLevels::~PlaybackLevels() {
  Lock lock(connection_);
  for (auto& [index, meter] : meters_) {
    releaseStream(meter->stream);
  }
}

void PlaybackLevels::watch(const std::vector<Watched>& streams) {
  Lock lock(connection_);
  std::erase_if(meters_, [&](auto& entry) {
    Meter& meter = *entry.second;
    const bool listed = std::find(streams.begin(), streams.end(), meter.watched) != streams.end();
    // A stream still connecting counts as good. A failed or ended one is dropped even when listed,
    // so that the loop below can open it anew.
    const bool good =
        meter.stream != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(meter.stream));
    if (listed && good) {
      return false;
    }
    // Released before its Meter is destroyed: the read callback holds the Meter as a raw pointer.
    releaseStream(meter.stream);
    return true;
  });
  pa_context* context = connection_.readyContext();
  if (context == nullptr) {
    return;
  }
  const pa_sample_spec levelFormat{PA_SAMPLE_FLOAT32NE, kReadings_hz, 1};
  for (const auto& watched : streams) {
    // If an index is listed twice, the first entry that opens wins.
    if (meters_.contains(watched.playbackStream) || watched.monitorSource.empty()) {
      continue;
    }
    auto meter = std::make_unique<Meter>();
    meter->owner = this;
    meter->watched = watched;
    meter->stream = pa_stream_new(context, "Level", &levelFormat, nullptr);
    if (meter->stream == nullptr) {
      continue;
    }
    pa_stream_set_monitor_stream(meter->stream, watched.playbackStream);
    pa_stream_set_read_callback(meter->stream, &PlaybackLevels::onReadable, meter.get());
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // One float a fragment: at 25 readings a second, one about every 40 ms.
    attributes.fragsize = sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(meter->stream, watched.monitorSource.c_str(), &attributes, flags) <
        0) {
      releaseStream(meter->stream);
      continue;
    }
    // Moving the unique_ptr leaves the Meter where it is, so the callback's pointer stays valid.
    meters_.emplace(watched.playbackStream, std::move(meter));
  }
}

std::map<std::string, double> PlaybackLevels::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(peaks_, {});
}

void PlaybackLevels::onReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* meter = static_cast<Meter*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  double peak = 0.0;
  bool read = false;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    // Bytes without data are a hole: no reading, but it must still be dropped to move on.
    if (data != nullptr) {
      const auto* samples = static_cast<const float*>(data);
      for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
        peak = std::max(peak, static_cast<double>(std::clamp(samples[i], 0.0f, 1.0f)));
      }
      read = true;
    }
    pa_stream_drop(stream);
  }
  if (!read) {
    return;
  }
  std::lock_guard lock(meter->owner->mutex_);
  // Streams may share a row: peaks of 0.3 and 0.7 leave 0.7.
  double& kept = meter->owner->peaks_[meter->watched.row];
  kept = std::max(kept, peak);
}

}  // namespace nimbel::pulse
