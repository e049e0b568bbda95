#include "platform/pulse/pulse_application_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/pulse/monotonic_host_clock.h"
#include "platform/pulse/pulse_playback_query.h"
#include "platform/pulse/pulse_stream.h"
#include "platform/pulse/pulse_wording.h"

namespace nimbel::pulse {
namespace {

using Lock = PulseConnection::Lock;

// A stream whose monitor keeps failing at once is given up after this many tries.
constexpr int kMaxTapFailures = 5;

constexpr std::uint64_t nanoseconds(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(std::chrono::nanoseconds(duration).count());
}

}  // namespace

PulseApplicationStream::PulseApplicationStream(PulseConnection& connection, MainQueue& mainQueue,
                                               PlaybackSelection selection,
                                               const StreamConfiguration& configuration,
                                               std::weak_ptr<CaptureStreamDelegate> delegate)
    : PulseCaptureStream(connection, mainQueue, configuration, std::move(delegate)),
      selection_(std::move(selection)) {}

PulseApplicationStream::~PulseApplicationStream() {
  Lock lock(connection_);
  if (listening_) {
    connection_.removePlaybackListener(playbackListener_);
  }
  close();
}

void PulseApplicationStream::startCapture(Completion completion) {
  Lock lock(connection_);
  // Mixed in mono at the configured rate: each playback stream's channels are averaged as they
  // are read (the server resamples).
  if (!beginStart(completion, wanted_ && running_, 1)) {
    return;
  }
  spec_ = floatSpec(configuration_.sampleRate_hz, 1);
  lineEnd_ns_.reset();
  mixer_.emplace(spec_.channels,
                 static_cast<std::size_t>(kMaxSkew_ms) * configuration_.sampleRate_hz / 1000,
                 spec_.rate);
  wanted_ = true;
  running_ = false;
  lastFailure_.reset();
  if (!listening_) {
    listening_ = true;
    playbackListener_ = connection_.addPlaybackListener(
        [weak = weak_from_this()](const PulseConnection::PlaybackChange& change) {
          using Change = PulseConnection::PlaybackChange;
          auto self = weak.lock();
          if (!self || !self->wanted_ || change.type == Change::Type::kChange) {
            return;  // moves reach the taps themselves
          }
          if (self->selection_.allOutputs) {
            // Another output, or a filter's stream that carries one output into another.
            self->reconcile();
          } else if (change.type == Change::Type::kNew &&
                     change.facility == Change::Facility::kStream) {
            self->reconcile();  // another stream of the application; ends reach the taps
          }
        });
  }
  reconcile();
}

void PulseApplicationStream::reconcile() {
  ++listings_;
  askPlayback(
      connection_, [weak = weak_from_this()](const Playback& playback, const std::string& error) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        --self->listings_;
        if (!self->wanted_) {
          return;
        }
        std::vector<std::pair<std::uint32_t, std::string>> streams;
        self->awaitingOutput_ = false;
        if (self->selection_.allOutputs) {
          const auto recorded = allSystemAudioOutputs(playback);
          for (const auto& output : playback.outputs) {
            if (recorded.contains(output.index)) {
              streams.emplace_back(output.index, output.monitorSource);
            }
          }
        }
        for (const auto& stream : playback.streams) {
          if (self->selection_.allOutputs || !self->selection_.application.matches(stream)) {
            continue;
          }
          const auto output = std::find_if(playback.outputs.begin(), playback.outputs.end(),
                                           [&](const auto& o) { return o.index == stream.sink; });
          if (output != playback.outputs.end()) {
            streams.emplace_back(stream.index, output->monitorSource);
          } else {
            self->awaitingOutput_ = true;
          }
        }
        self->tapAll(streams, error);
      });
}

void PulseApplicationStream::tapAll(
    const std::vector<std::pair<std::uint32_t, std::string>>& streams, const std::string& error) {
  if (!error.empty()) {
    lastFailure_ = PlatformFailure{PlatformFailure::Kind::kUnavailable, error};
  } else if (selection_.allOutputs) {
    // An output now carried into another recorded one (a filter appeared) is let go, so that
    // its sound is mixed once. Not on a partial listing, which may miss the filter's streams.
    for (auto tap = taps_.begin(); tap != taps_.end();) {
      const bool listed = std::any_of(streams.begin(), streams.end(), [&](const auto& stream) {
        return stream.first == tap->first;
      });
      if (listed) {
        ++tap;
        continue;
      }
      closeTap(*tap->second);
      mixer_->remove(tap->first);
      tap = taps_.erase(tap);
    }
    mix();
  }
  if (pa_context* context = connection_.readyContext()) {
    for (const auto& [index, monitor] : streams) {
      if (!taps_.contains(index) && tapFailures_[index] < kMaxTapFailures) {
        openTap(context, index, monitor);
      }
    }
  }
  checkEnded();
}

void PulseApplicationStream::openTap(pa_context* context, std::uint32_t playbackStream,
                                     const std::string& monitor) {
  auto tap = std::make_unique<Tap>();
  tap->owner = this;
  tap->playbackStream = playbackStream;
  tap->stream = pa_stream_new(context, "System audio", &spec_, nullptr);
  if (tap->stream == nullptr) {
    lastFailure_ = connection_.lastFailure();
    return;
  }
  if (!selection_.allOutputs) {
    pa_stream_set_monitor_stream(tap->stream, playbackStream);
  }
  pa_stream_set_state_callback(tap->stream, &PulseApplicationStream::onState, tap.get());
  pa_stream_set_read_callback(tap->stream, &PulseApplicationStream::onReadable, tap.get());
  tap->timeLine.follow(tap->stream);
  const pa_buffer_attr attributes = recordAttributes(spec_);
  // The playback stream's own channels, averaged here: servers downmix differently, and
  // PipeWire's is 3 dB louder than an average, so loud stereo clipped.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_FIX_CHANNELS |
      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_record(tap->stream, monitor.empty() ? nullptr : monitor.c_str(),
                               &attributes, flags) < 0) {
    lastFailure_ = connection_.lastFailure();
    ++tapFailures_[playbackStream];
    closeTap(*tap);
    return;
  }
  mixer_->add(playbackStream);
  taps_.emplace(playbackStream, std::move(tap));
}

void PulseApplicationStream::closeTap(Tap& tap) {
  releaseStream(tap.stream);
}

void PulseApplicationStream::close() {
  wanted_ = false;
  running_ = false;
  cancelPacer();
  for (auto& [index, tap] : taps_) {
    closeTap(*tap);
    if (mixer_) {
      mixer_->remove(index);
    }
  }
  taps_.clear();
}

void PulseApplicationStream::checkEnded() {
  if (!taps_.empty() || listings_ > 0 || !wanted_) {
    return;
  }
  if (pendingStart_) {
    failStart(endFailure());
  }
  // A running stream goes on in silence: the application may play again.
}

void PulseApplicationStream::schedulePacer() {
  struct timeval when;
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(kPacerPeriod.count()) * PA_USEC_PER_MSEC);
  if (pacer_ == nullptr) {
    pacer_ = connection_.api()->time_new(connection_.api(), &when, &PulseApplicationStream::onPacer,
                                         this);
  } else {
    connection_.api()->time_restart(pacer_, &when);
  }
}

void PulseApplicationStream::onPacer(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                     void* userdata) {
  auto* self = static_cast<PulseApplicationStream*>(userdata);
  if (!self->wanted_ || !self->running_) {
    return;  // stays armed no more: a start arms it again
  }
  self->padSilence();
  // PipeWire announces a new stream before it plays on an output, and may say nothing when it
  // gets one: asked again, every fourth round, until it has.
  if (self->awaitingOutput_ && self->listings_ == 0 && ++self->pacerRounds_ % 4 == 0) {
    self->reconcile();
  }
  self->schedulePacer();
}

void PulseApplicationStream::cancelPacer() {
  if (pacer_ != nullptr) {
    connection_.api()->time_free(pacer_);
    pacer_ = nullptr;
  }
}

void PulseApplicationStream::padSilence() {
  // Every output's monitor renders without pause, silence included: the monitors keep the time
  // themselves, and silence laid in ahead of their late reads would push the line ahead of the
  // clock.
  if (!lineEnd_ns_ || (selection_.allOutputs && !taps_.empty())) {
    return;
  }
  const std::uint64_t now_ns = monotonicNanoseconds();
  const std::uint64_t until_ns = now_ns - std::min(now_ns, nanoseconds(kSilenceLag));
  if (until_ns <= *lineEnd_ns_ + nanoseconds(kPacerPeriod)) {
    return;
  }
  const std::uint64_t frames = (until_ns - *lineEnd_ns_) * spec_.rate / 1000000000u;
  handOnMono(std::vector<float>(frames, 0.0f), *lineEnd_ns_);
}

void PulseApplicationStream::handOnMono(std::vector<float> samples, std::uint64_t first_ns) {
  if (samples.empty() || !running_) {
    return;
  }
  const std::uint64_t rate = spec_.rate;
  if (lineEnd_ns_ && first_ns > *lineEnd_ns_ + nanoseconds(kGapTolerance)) {
    // The application played nothing in between: that time is silence.
    const std::uint64_t gap = (first_ns - *lineEnd_ns_) * rate / 1000000000u;
    samples.insert(samples.begin(), gap, 0.0f);
    first_ns = *lineEnd_ns_;
  }
  const std::uint64_t end_ns = first_ns + samples.size() * 1000000000u / rate;
  lineEnd_ns_ = lineEnd_ns_ ? std::max(*lineEnd_ns_, end_ns) : end_ns;
  std::vector<std::byte> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  handOn(std::move(bytes), first_ns);
}

PlatformFailure PulseApplicationStream::endFailure() const {
  // The server says "Entity killed" or "No such entity" when a stream it played has ended:
  // here, that the application stopped playing. Other failures keep the server's words.
  if (!lastFailure_ || lastFailure_->words == pa_strerror(PA_ERR_KILLED) ||
      lastFailure_->words == pa_strerror(PA_ERR_NOENTITY)) {
    return {PlatformFailure::Kind::kUnavailable, linux_words::kApplicationStoppedPlaying};
  }
  return *lastFailure_;
}

void PulseApplicationStream::failStart(const PlatformFailure& failure) {
  Completion start = pendingStart_.take();
  wanted_ = false;
  if (start) {
    start(failure);
  }
}

void PulseApplicationStream::onState(pa_stream* stream, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  PulseApplicationStream* self = tap->owner;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    self->tapFailures_.erase(tap->playbackStream);
    if (const pa_sample_spec* granted = pa_stream_get_sample_spec(stream);
        granted != nullptr && granted->channels != tap->channels) {
      tap->channels = granted->channels;
      // The fragment was asked for in bytes of mono: ask again in the granted frames.
      const pa_buffer_attr attributes = recordAttributes(*granted);
      if (pa_operation* operation =
              pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr)) {
        pa_operation_unref(operation);
      }
    }
    if (self->pendingStart_) {
      self->running_ = true;
      self->lineEnd_ns_ = monotonicNanoseconds();
      self->schedulePacer();
      self->pendingStart_.answer(std::nullopt);
    }
    return;
  }
  if (PA_STREAM_IS_GOOD(state)) {
    return;
  }
  // Its playback stream ended or moved to another output. Not released inside its own
  // callback: the stream is let go on the next loop turn.
  self->lastFailure_ = self->connection_.lastFailure();
  const std::uint32_t playbackStream = tap->playbackStream;
  ++self->tapFailures_[playbackStream];
  releaseStreamLater(self->connection_, stream);
  self->taps_.erase(playbackStream);
  self->mixer_->remove(playbackStream);
  self->mix();
  self->reconcile();
}

void PulseApplicationStream::onReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  PulseApplicationStream* self = tap->owner;
  const void* data = nullptr;
  std::size_t bytes = 0;
  const std::size_t channels = tap->channels == 0 ? 1 : tap->channels;
  std::vector<float> mono;
  for (;;) {
    const std::optional<std::uint64_t> captured_ns = tap->timeLine.nextReadCaptured_ns();
    if (pa_stream_peek(stream, &data, &bytes) != 0 || bytes == 0) {
      break;
    }
    const std::size_t frames = bytes / sizeof(float) / channels;
    const float* samples = nullptr;  // a hole: silence
    if (data != nullptr) {
      // The channels averaged, as the converter averages a multi-channel source.
      const auto* interleaved = static_cast<const float*>(data);
      mono.assign(frames, 0.0f);
      for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0f;
        for (std::size_t channel = 0; channel < channels; ++channel) {
          sum += interleaved[frame * channels + channel];
        }
        mono[frame] = sum / static_cast<float>(channels);
      }
      samples = mono.data();
    }
    self->mixer_->deliver(tap->playbackStream, samples, frames, captured_ns);
    pa_stream_drop(stream);
    tap->timeLine.dropped(bytes);
  }
  self->mix();
}

void PulseApplicationStream::mix() {
  if (!mixer_) {
    return;
  }
  CapturedStreamMixer::Mixed mixed = mixer_->take();
  if (mixed.samples.empty()) {
    return;
  }
  // Stamped by when its samples were captured; without a time, it ends now.
  std::uint64_t first_ns = 0;
  if (mixed.firstCaptured_ns) {
    first_ns = *mixed.firstCaptured_ns;
  } else {
    const std::uint64_t now_ns = monotonicNanoseconds();
    first_ns = now_ns - std::min(now_ns, mixed.samples.size() * 1000000000u / spec_.rate);
  }
  handOnMono(std::move(mixed.samples), first_ns);
}

}  // namespace nimbel::pulse
