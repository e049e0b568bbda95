#include "platform/pulse/pulse_microphone.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/pulse/echo_delay.h"
#include "platform/pulse/monotonic_host_clock.h"
#include "platform/pulse/pulse_stream.h"

namespace nimbel::pulse {
namespace {

using Lock = PulseConnection::Lock;

// What the server holds of our playback: small, so that the echo canceller's far end runs
// close to what is heard and a stop cuts off quickly.
constexpr std::uint32_t kPlaybackTarget_ms = 40;
constexpr std::uint32_t kPlaybackRequest_ms = 10;

// Our chain lets a near speaker through double talk (about half of their words kept) and holds
// the echo down in 9 or 10 runs of 10; webrtc's canceller holds it down in every run but takes
// the near speaker out with it (1 % of their words kept), so a user could not talk over a reply.
// Under heavy load a move on the server that no stream reports can still let echo through the
// chain (README, "Echo cancellation in voice-duplex").
constexpr VoiceProcessor::Canceller kEchoCanceller = VoiceProcessor::Canceller::kChain;

// Used when the server cannot be reached: the format is not what fails, the start does, and
// it reports the server's own words.
AudioFormat nominalFormat(std::uint32_t channels) {
  return *AudioFormat::make(SampleFormat::kFloat32, 48000.0, channels, true);
}

std::optional<AudioFormat> floatFormat(const pa_sample_spec& sampleSpec) {
  return AudioFormat::make(SampleFormat::kFloat32, sampleSpec.rate, sampleSpec.channels, true);
}

std::uint32_t bytesFor(const pa_sample_spec& sampleSpec, std::uint64_t frames) {
  return static_cast<std::uint32_t>(frames * pa_frame_size(&sampleSpec));
}

}  // namespace

// ---- device-change observation ----

class PulseMicrophoneStream::Observation final : public DeviceChangeObservation {
 public:
  Observation(std::weak_ptr<Observers> observers, std::uint64_t id)
      : observers_(std::move(observers)), id_(id) {}
  ~Observation() override {
    if (auto observers = observers_.lock()) {
      std::lock_guard lock(observers->mutex);
      observers->handlers.erase(id_);
    }
  }

 private:
  std::weak_ptr<Observers> observers_;
  std::uint64_t id_;
};

// ---- stream ----

PulseMicrophoneStream::PulseMicrophoneStream(PulseConnection& connection, MainQueue& mainQueue,
                                             MicrophoneStreamOptions options)
    : connection_(connection), mainQueue_(mainQueue) {
  // Before the listener: a constructor that throws leaves nothing registered.
  if (options.voiceProcessing) {
    std::string error;
    voice_ = VoiceProcessor::create(kVoiceRate_hz, kPlayerRate_hz, kEchoCanceller, error);
    if (!voice_) {
      throw PlatformError(error);
    }
    voice_->setGainControlEnabled(true);
    player_ = std::make_shared<PulseVoicePlayer>(
        connection_, *AudioFormat::standard(kPlayerRate_hz, 1), [this] {
          Lock lock(connection_);
          const AudioFormat sink = sinkFormat();
          // Written so that a NaN rate fails too.
          return sink.sampleRateHz > 0 && sink.channelCount != 0;
        });
  }
  Lock lock(connection_);
  listenerId_ = connection_.addListener(
      [this](const PulseConnection::Event& event) { onServerEvent(event); });
}

PulseMicrophoneStream::~PulseMicrophoneStream() {
  Tap tap;
  {
    Lock lock(connection_);
    connection_.removeListener(listenerId_);
    closeStreams();
    tap = std::move(tap_);
  }
}

std::unique_ptr<DeviceChangeObservation> PulseMicrophoneStream::observeDeviceChanges(
    std::function<void()> handler) {
  std::lock_guard lock(observers_->mutex);
  const std::uint64_t id = observers_->nextId++;
  observers_->handlers.emplace(id, std::move(handler));
  return std::make_unique<Observation>(observers_, id);
}

AudioFormat PulseMicrophoneStream::sourceFormat() const {
  const PulseConnection::Devices devices = connection_.devices();
  if (!devices.error.empty() || !devices.source) {
    return nominalFormat(1);
  }
  sourceName_ = devices.source->name;
  return floatFormat(devices.source->sampleSpec).value_or(AudioFormat{});
}

AudioFormat PulseMicrophoneStream::sinkFormat() const {
  const PulseConnection::Devices devices = connection_.devices();
  if (!devices.error.empty() || !devices.sink) {
    return nominalFormat(2);
  }
  sinkName_ = devices.sink->name;
  return floatFormat(devices.sink->sampleSpec).value_or(AudioFormat{});
}

AudioFormat PulseMicrophoneStream::format() const {
  Lock lock(connection_);
  const AudioFormat source = sourceFormat();
  if (voice_) {
    // Voice processing works on one channel at its own rate; the server converts to it.
    return *AudioFormat::make(SampleFormat::kFloat32, kVoiceRate_hz, 1, true);
  }
  return source;
}

void PulseMicrophoneStream::start(std::uint32_t bufferSize_frames, Tap tap) {
  // Recorded as interleaved float whatever the format's layout; the server converts.
  const AudioFormat delivered = format();
  const auto recorded = AudioFormat::make(SampleFormat::kFloat32, delivered.sampleRateHz,
                                          delivered.channelCount, true);
  Tap previous;
  Lock lock(connection_);
  if (voice_) {
    bufferSize_frames = std::min(bufferSize_frames, kVoiceRate_hz * kVoiceTap_ms / 1000);
  }
  std::unique_ptr<PCMBuffer> buffer =
      recorded ? PCMBuffer::create(*recorded, std::max<std::uint32_t>(bufferSize_frames, 1))
               : nullptr;
  previous = std::move(tap_);
  tap_ = nullptr;
  if (buffer) {
    tap_ = std::move(tap);
    tapBuffer_ = std::move(buffer);
    tapSize_frames_ = tapBuffer_->frameCapacity();
  }
  try {
    run();
  } catch (...) {
    previous = takeTap();
    throw;
  }
}

void PulseMicrophoneStream::resume() {
  Lock lock(connection_);
  run();
}

PulseMicrophoneStream::Tap PulseMicrophoneStream::takeTap() {
  // The tap runs with the loop's lock held, so once we hold it no call is in progress, and
  // none starts after.
  Tap removed = std::move(tap_);
  tap_ = nullptr;
  return removed;
}

void PulseMicrophoneStream::setRunning(bool running) {
  running_ = running;
  if (player_) {
    player_->setStreamRunning(running);
  }
}

void PulseMicrophoneStream::run() {
  if (running_) {
    return;
  }
  if (paused_ && (record_ != nullptr || playback_ != nullptr)) {
    setCorked(false);
    paused_ = false;
    setRunning(true);
    return;
  }
  // The streams are opened without waiting for the server: a stream that fails or a server
  // that stops answering afterwards reaches the observers as a configuration change.
  if (connection_.readyContext() == nullptr) {
    throw PlatformError(connection_.lastFailure());
  }
  // After a change the devices are looked up again: the defaults may be others now.
  if (changed_) {
    sourceName_.clear();
    sinkName_.clear();
  }
  if (tap_ && sourceName_.empty()) {
    sourceFormat();
  }
  if (player_ && sinkName_.empty()) {
    sinkFormat();
  }
  delivered_ = false;
  startFailure_.reset();
  std::string error;
  if ((tap_ && !openRecord(error)) || (player_ && !openPlayback(error))) {
    closeStreams();
    throw PlatformError(error);
  }
  setRunning(true);
  paused_ = false;
  changed_ = false;
}

bool PulseMicrophoneStream::openRecord(std::string& error) {
  pa_context* context = connection_.readyContext();
  const AudioFormat& format = tapBuffer_->format();
  recordSpec_ = floatSpec(static_cast<std::uint32_t>(format.sampleRateHz), format.channelCount);
  if (voice_) {
    if (format.channelCount != 1 || format.sampleRateHz != kVoiceRate_hz) {
      error = "Voice processing records one channel at " + std::to_string(kVoiceRate_hz) + " Hz.";
      return false;
    }
  }
  record_ = pa_stream_new(context, "Microphone", &recordSpec_, nullptr);
  if (record_ == nullptr) {
    error = connection_.lastError();
    return false;
  }
  pa_stream_set_state_callback(record_, &PulseMicrophoneStream::onStreamState, this);
  pa_stream_set_read_callback(record_, &PulseMicrophoneStream::onRecordReadable, this);
  recordTimeLine_.follow(record_);
  // Small fragments, or the server collects about two seconds before it hands anything over.
  const std::uint32_t fragment_frames =
      std::min<std::uint32_t>(tapSize_frames_, recordSpec_.rate * kFragment_ms / 1000);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.fragsize = bytesFor(recordSpec_, std::max<std::uint32_t>(fragment_frames, 1));
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(record_, sourceName_.empty() ? nullptr : sourceName_.c_str(),
                               &attributes, flags) < 0) {
    error = connection_.lastError();
    return false;
  }
  return true;
}

bool PulseMicrophoneStream::openPlayback(std::string& error) {
  pa_context* context = connection_.readyContext();
  const AudioFormat& played = player_->playedFormat();
  playbackSpec_ = floatSpec(static_cast<std::uint32_t>(played.sampleRateHz),
                            std::min<std::uint32_t>(played.channelCount, PA_CHANNELS_MAX));
  playback_ = pa_stream_new(context, "Voice playback", &playbackSpec_, nullptr);
  if (playback_ == nullptr) {
    error = connection_.lastError();
    return false;
  }
  pa_stream_set_state_callback(playback_, &PulseMicrophoneStream::onStreamState, this);
  pa_stream_set_write_callback(playback_, &PulseMicrophoneStream::onPlaybackWritable, this);
  pa_stream_set_underflow_callback(playback_, &PulseMicrophoneStream::onPlaybackUnderflow, this);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.tlength = bytesFor(playbackSpec_, playbackSpec_.rate * kPlaybackTarget_ms / 1000);
  attributes.minreq = bytesFor(playbackSpec_, playbackSpec_.rate * kPlaybackRequest_ms / 1000);
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  written_frames_ = 0;
  stallTracker_ = PlaybackStallTracker(PlaybackStallTracker::Settings{});
  if (pa_stream_connect_playback(playback_, sinkName_.empty() ? nullptr : sinkName_.c_str(),
                                 &attributes, flags, nullptr, nullptr) < 0) {
    error = connection_.lastError();
    return false;
  }
  return true;
}

void PulseMicrophoneStream::closeStreams(bool keepPlayerQueue) {
  releaseStream(record_);
  releaseStream(playback_);
  if (player_ && keepPlayerQueue) {
    player_->rewindUnheard();
  } else if (player_) {
    player_->discardAll();  // never to be heard now
  }
}

void PulseMicrophoneStream::setCorked(bool corked) {
  for (pa_stream* stream : {record_, playback_}) {
    if (stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY) {
      if (pa_operation* operation = pa_stream_cork(stream, corked ? 1 : 0, nullptr, nullptr)) {
        pa_operation_unref(operation);
      }
    }
  }
  if (!corked && record_ != nullptr && pa_stream_get_state(record_) == PA_STREAM_READY) {
    // What was recorded around the pause is stale now, and so is the time line.
    recordTimeLine_.restart();
    if (pa_operation* operation = pa_stream_flush(record_, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
}

void PulseMicrophoneStream::pause() {
  Lock lock(connection_);
  if (!running_) {
    return;
  }
  setCorked(true);
  setRunning(false);
  paused_ = true;
}

void PulseMicrophoneStream::stop() {
  Tap removed;
  {
    Lock lock(connection_);
    removed = takeTap();
    closeStreams();
    setRunning(false);
    paused_ = false;
  }
  // What the tap holds is released outside the lock.
}

std::optional<PlatformFailure> PulseMicrophoneStream::startFailure() const {
  Lock lock(connection_);
  return startFailure_;
}

void PulseMicrophoneStream::onStreamState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseMicrophoneStream*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY && self->paused_) {
    // Paused before the server had the stream ready: it records nothing until resumed.
    if (pa_operation* operation = pa_stream_cork(stream, 1, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  if (PA_STREAM_IS_GOOD(state) || !(self->running_ || self->paused_)) {
    return;
  }
  // Refused while opening, or killed by the server: its device was removed, or the connection
  // went. Only a server that is still there refuses: a lost connection is a change.
  std::optional<PlatformFailure> refused;
  if (self->connection_.readyContext() != nullptr) {
    refused = self->connection_.lastFailure();
  }
  self->devicesChanged(std::move(refused));
}

void PulseMicrophoneStream::onRecordReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<PulseMicrophoneStream*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    // A hole (data == nullptr) is skipped: it carries no samples.
    if (data != nullptr) {
      self->delivered_ = true;  // the server took the stream: its failures are changes now
    }
    if (data != nullptr && self->running_) {
      self->recorded(static_cast<const float*>(data), bytes / pa_frame_size(&self->recordSpec_));
    }
    pa_stream_drop(stream);
    self->recordTimeLine_.dropped(bytes);
  }
}

void PulseMicrophoneStream::recorded(const float* samples, std::size_t frames) {
  // Between peek and drop the time line gives the fragment's first frame: the fragment ends its
  // own length later.
  std::optional<std::uint64_t> end_ns = recordTimeLine_.nextReadCaptured_ns();
  if (end_ns) {
    *end_ns += frames * 1000000000u / recordSpec_.rate;
  }
  if (!voice_) {
    deliverToTap(samples, frames, end_ns);
    return;
  }
  pa_usec_t record_us = 0;
  int negative = 0;
  if (pa_stream_get_latency(record_, &record_us, &negative) < 0 || negative != 0) {
    record_us = 0;
  }
  voice_->addNearEnd(samples, frames, reportedEchoDelay_ms(record_us, playbackLatency_us_));
  std::vector<float>& processed = voice_->output();
  // The processed audio ends with the fragment just added, less what the processor holds.
  deliverToTap(processed.data(), processed.size(), end_ns);
  processed.clear();
}

// Each fragment goes to the tap as it arrives, cut to the tap's capacity: holding audio back
// until a whole tap buffer has filled would only add latency.
void PulseMicrophoneStream::deliverToTap(const float* samples, std::size_t frames,
                                         std::optional<std::uint64_t> end_ns) {
  if (!tap_ || !tapBuffer_ || frames == 0) {
    return;
  }
  const std::uint32_t channels = recordSpec_.channels;
  float* const into = tapBuffer_->floatChannelData()[0];
  while (frames > 0) {
    const auto take = static_cast<std::uint32_t>(std::min<std::size_t>(frames, tapSize_frames_));
    std::copy_n(samples, std::size_t{take} * channels, into);
    samples += std::size_t{take} * channels;
    frames -= take;
    // This buffer's first frame was captured its own length and the frames after it before
    // the end.
    const std::uint64_t before_ns = (std::uint64_t{take} + frames) * 1000000000u / recordSpec_.rate;
    AudioTime when;
    when.hostTimeValid = end_ns && *end_ns >= before_ns;
    when.hostTime = when.hostTimeValid ? *end_ns - before_ns : 0;
    tapBuffer_->setFrameLength(take);
    tap_(*tapBuffer_, when);
  }
}

void PulseMicrophoneStream::onPlaybackWritable(pa_stream*, std::size_t bytes, void* userdata) {
  static_cast<PulseMicrophoneStream*>(userdata)->writePlayback(bytes);
}

void PulseMicrophoneStream::onPlaybackUnderflow(pa_stream*, void* userdata) {
  static_cast<PulseMicrophoneStream*>(userdata)->stallTracker_.underflowed();
}

void PulseMicrophoneStream::writePlayback(std::size_t bytes) {
  const std::size_t frameBytes = pa_frame_size(&playbackSpec_);
  while (bytes >= frameBytes) {
    void* data = nullptr;
    std::size_t length = bytes;
    if (pa_stream_begin_write(playback_, &data, &length) < 0 || data == nullptr) {
      return;
    }
    length = std::min(length, bytes);
    length -= length % frameBytes;
    if (length == 0) {
      pa_stream_cancel_write(playback_);
      return;
    }
    const std::size_t frames = length / frameBytes;
    auto* samples = static_cast<float*>(data);
    player_->render(samples, frames, playbackSpec_.channels, written_frames_);
    if (voice_ && playbackSpec_.channels == 1 && playbackSpec_.rate == kPlayerRate_hz) {
      voice_->addFarEnd(samples, frames);
    }
    pa_stream_write(playback_, data, length, nullptr, 0, PA_SEEK_RELATIVE);
    written_frames_ += frames;
    bytes -= length;
  }
  int negative = 0;
  if (pa_stream_get_latency(playback_, &playbackLatency_us_, &negative) < 0 || negative != 0) {
    playbackLatency_us_ = 0;
  }
  // The stream's clock counts what the sink has played, its own latency taken off.
  pa_usec_t played_us = 0;
  if (pa_stream_get_time(playback_, &played_us) == 0) {
    player_->heardUntil(played_us * playbackSpec_.rate / PA_USEC_PER_SEC);
    const std::optional<std::int64_t> later_us =
        stallTracker_.observe(monotonicNanoseconds(), played_us);
    if (later_us && voice_) {
      // The clock stands where the stall is heard.
      const auto heard_frames =
          static_cast<std::int64_t>(played_us * playbackSpec_.rate / PA_USEC_PER_SEC);
      voice_->playbackHeardLater(*later_us,
                                 static_cast<std::int64_t>(written_frames_) - heard_frames);
    }
  }
}

void PulseMicrophoneStream::onServerEvent(const PulseConnection::Event& event) {
  if (event.kind == PulseConnection::Event::Kind::kConnectionLost) {
    devicesChanged();
    return;
  }
  if ((record_ != nullptr && event.defaultSource != sourceName_) ||
      (playback_ != nullptr && event.defaultSink != sinkName_)) {
    devicesChanged();
  }
}

void PulseMicrophoneStream::devicesChanged(std::optional<PlatformFailure> failure) {
  if (changed_ || (!running_ && !paused_)) {
    return;  // told once per start; a stream that is not started has nothing to change
  }
  changed_ = true;
  if (failure && tap_ && !delivered_) {
    startFailure_ = std::move(failure);
  }
  // The player's unheard speech is not reported as played: the restart that follows cuts it
  // off, also in a paused capture, which the service rebuilds at once.
  closeStreams(/*keepPlayerQueue=*/true);
  setRunning(false);
  paused_ = false;
  // The observers restart on the main thread and read the devices there without asking the
  // server: they hear of the change once the server has said what the devices are now (or
  // could not say, which the restart then reports).
  connection_.refreshDevices([&mainQueue = mainQueue_, weak = std::weak_ptr<Observers>(observers_)](
                                 const PulseConnection::Devices&) {
    mainQueue.post([weak] {
      std::vector<std::function<void()>> handlers;
      if (auto observers = weak.lock()) {
        std::lock_guard lock(observers->mutex);
        for (const auto& [id, handler] : observers->handlers) {
          handlers.push_back(handler);
        }
      }
      for (const auto& handler : handlers) {
        handler();
      }
    });
  });
}

}  // namespace nimbel::pulse
