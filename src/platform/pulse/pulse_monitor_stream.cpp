#include "platform/pulse/pulse_monitor_stream.h"

#include <cstring>
#include <utility>
#include <vector>

#include "platform/pulse/pulse_stream.h"
#include "platform/pulse/pulse_wording.h"

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

PulseMonitorStream::PulseMonitorStream(PulseConnection& connection, MainQueue& mainQueue,
                                       std::string monitorSource,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<CaptureStreamDelegate> delegate)
    : PulseCaptureStream(connection, mainQueue, configuration, std::move(delegate)),
      monitorSource_(std::move(monitorSource)) {}

PulseMonitorStream::~PulseMonitorStream() {
  Lock lock(connection_);
  close();
}

void PulseMonitorStream::startCapture(Completion completion) {
  Lock lock(connection_);
  if (!beginStart(completion, stream_ != nullptr, configuration_.channelCount)) {
    return;
  }
  connection_.whenReady([weak = weak_from_this()](pa_context* context, const std::string& error) {
    if (auto self = weak.lock()) {
      self->open(context, error);
    }
  });
}

void PulseMonitorStream::open(pa_context* context, std::string error) {
  if (!pendingStart_ || stream_ != nullptr) {
    return;  // stopped before the connection was ready, or opened already
  }
  PlatformFailure failure{PlatformFailure::Kind::kUnavailable, std::move(error)};
  if (context != nullptr) {
    // The monitor's own channels (PA_STREAM_FIX_CHANNELS below): they are averaged to mono in
    // the process, as the microphone's are. Servers downmix differently, and PipeWire's is
    // 3 dB louder than an average, so loud stereo clipped.
    spec_ = floatSpec(configuration_.sampleRate_hz, configuration_.channelCount);
    stream_ = pa_stream_new(context, "System audio", &spec_, nullptr);
    if (stream_ == nullptr) {
      failure = connection_.lastFailure();
    }
  }
  if (stream_ == nullptr) {
    pendingStart_.answer(failure);
    return;
  }
  pa_stream_set_state_callback(stream_, &PulseMonitorStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseMonitorStream::onReadable, this);
  timeLine_.follow(stream_);
  const pa_buffer_attr attributes = recordAttributes(spec_);
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_FIX_CHANNELS |
      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  const char* device = monitorSource_.empty() ? "@DEFAULT_MONITOR@" : monitorSource_.c_str();
  if (pa_stream_connect_record(stream_, device, &attributes, flags) < 0) {
    failure = connection_.lastFailure();
    close();
    pendingStart_.answer(failure);
  }
}

void PulseMonitorStream::close() {
  running_ = false;
  releaseStream(stream_);
}

void PulseMonitorStream::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseMonitorStream*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    self->adoptServerChannels(stream);
    self->running_ = true;
    self->pendingStart_.answer(std::nullopt);
    return;
  }
  if (PA_STREAM_IS_GOOD(state)) {
    return;
  }
  PlatformFailure failure = self->connection_.lastFailure();
  if (failure.words == pa_strerror(PA_ERR_KILLED)) {
    // The server's "Entity killed" for a monitor: its output was removed.
    failure = {PlatformFailure::Kind::kUnavailable, linux_words::kOutputRemoved};
  }
  const bool wasRunning = self->running_;
  Completion start = self->pendingStart_.take();
  releaseStreamLater(self->connection_, stream);
  self->stream_ = nullptr;
  self->running_ = false;
  self->stopDelivering();
  if (start) {
    start(failure);
  } else if (wasRunning) {
    if (auto delegate = self->delegate_.lock()) {
      delegate->streamDidStop(failure);
    }
  }
}

void PulseMonitorStream::adoptServerChannels(pa_stream* stream) {
  const pa_sample_spec* granted = pa_stream_get_sample_spec(stream);
  if (granted == nullptr || granted->channels == spec_.channels) {
    return;
  }
  const std::optional<AudioFormat> format =
      AudioFormat::make(SampleFormat::kFloat32, granted->rate, granted->channels, true);
  if (!format) {
    return;  // a channel count the converter cannot take: keep asking for mono
  }
  spec_ = *granted;
  format_ = format;
  // The fragment was asked for in bytes of the mono stream: ask again in the granted frames.
  const pa_buffer_attr attributes = recordAttributes(spec_);
  if (pa_operation* operation = pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
}

void PulseMonitorStream::onReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<PulseMonitorStream*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  const std::size_t frameBytes = pa_frame_size(&self->spec_);
  for (;;) {
    const std::optional<std::uint64_t> captured_ns = self->timeLine_.nextReadCaptured_ns();
    if (pa_stream_peek(stream, &data, &bytes) != 0 || bytes == 0) {
      break;
    }
    if (self->running_ && bytes >= frameBytes) {
      // The server's memory is gone after the drop: the one copy of this path. A hole (no
      // data) is silence of its length, so that the stream's audio keeps its time.
      std::vector<std::byte> samples(bytes - bytes % frameBytes);
      if (data != nullptr) {
        std::memcpy(samples.data(), data, samples.size());
      }
      self->handOn(std::move(samples), captured_ns);
    }
    pa_stream_drop(stream);
    self->timeLine_.dropped(bytes);
  }
}

}  // namespace nimbel::pulse
