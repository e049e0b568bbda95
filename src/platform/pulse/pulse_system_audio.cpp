/*
 * Lets the user choose what system audio to record, then records it from an output's monitor. The
 * picker lists playback, shows the choices in a dialog process and hands observers a filter;
 * without a display it selects the default output. The factory turns that filter into a stream for
 * an application or for a monitor. The monitor stream waits for the connection, opens on the loop,
 * and copies each usable fragment into a task on the sample queue. Numbers carried by the picker's
 * callbacks, and a shared flag carried by the stream's tasks, make late ones harmless.
 */
#include "platform/pulse/pulse_system_audio.h"

#include "platform/pulse/pulse_application_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace nimbel::pulse {
namespace {

using Lock = PulseConnection::Lock;

// At 48000 Hz, one float channel gives 960 frames or 3840 bytes per fragment.
constexpr std::uint32_t kFragment_ms = 20;

// One fragment of the stream, owned by the task that delivers it and viewed in place.
class PulseSampleBuffer final : public SampleBuffer {
 public:
  // The samples are borrowed from the delivering task, so a receiver that needs them after its
  // call returns must copy them.
  PulseSampleBuffer(const AudioFormat& format, std::int64_t frames, std::byte* samples)
      : format_(format), frames_(frames), samples_(samples) {}
  std::optional<AudioFormat> formatDescription() const override { return format_; }
  std::int64_t sampleCount() const override { return frames_; }
  std::optional<std::vector<std::byte*>> audioBufferList() const override {
    // PulseAudio interleaves the channels, so one pointer covers them whatever their number.
    return std::vector<std::byte*>{samples_};
  }

 private:
  AudioFormat format_;
  std::int64_t frames_;
  std::byte* samples_;
};

}  // namespace

// ---- picker ----

namespace {

bool displayNamed(const ProcessEnvironment& environment) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const auto value = environment.value(name);
    // A variable that is set but empty counts as no display.
    if (value && !value->empty()) {
      return true;
    }
  }
  return false;
}

}  // namespace

PulseContentPicker::PulseContentPicker(PulseConnection& connection, MainQueue& mainQueue,
                                       const ProcessEnvironment& environment)
    : connection_(connection), mainQueue_(mainQueue), hasDisplay_(displayNamed(environment)) {}

// The listener holds a plain pointer to this picker, so it is removed under the connection's lock
// before the members go.
PulseContentPicker::~PulseContentPicker() {
  closeDialog();
  Lock lock(connection_);
  if (listening_) {
    connection_.removePlaybackListener(playbackListener_);
  }
}

void PulseContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void PulseContentPicker::removeObserver(const ContentPickerObserver* observer) {
  std::lock_guard lock(mutex_);
  // Entries whose observer has already died are swept out on the same pass.
  std::erase_if(observers_, [observer](const std::weak_ptr<ContentPickerObserver>& weak) {
    const auto live = weak.lock();
    return !live || live.get() == observer;
  });
}

// The flag changes before the dialog closes, so answers already queued find the picker inactive.
// The mutex is let go before closeDialog().
void PulseContentPicker::setActive(bool active) {
  {
    std::lock_guard lock(mutex_);
    active_ = active;
  }
  if (!active) {
    closeDialog();
  }
}

bool PulseContentPicker::isActive() {
  std::lock_guard lock(mutex_);
  return active_;
}

// Strong references are collected under the mutex and called after it is released, so an observer
// may add or remove observers from its callback without deadlock.
std::vector<std::shared_ptr<ContentPickerObserver>> PulseContentPicker::liveObservers() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ContentPickerObserver>> live;
  for (const auto& weak : observers_) {
    if (auto observer = weak.lock()) {
      live.push_back(std::move(observer));
    }
  }
  return live;
}

void PulseContentPicker::present() {
  if (!isActive()) {
    return;
  }
  if (!hasDisplay_) {
    selectDefaultOutput();
    return;
  }
  if (dialog_ || listing_) {
    return;  // already open, or opening
  }
  watching_ = true;
  {
    Lock lock(connection_);
    // The listener is added once and stays until the destructor; between dialogs watching_ keeps
    // it quiet.
    if (!listening_) {
      listening_ = true;
      playbackListener_ =
          connection_.addPlaybackListener([this](const PulseConnection::PlaybackChange&) {
            if (watching_) {
              // The dialog and its counters belong to the main queue, so the change is only handed
              // over here.
              mainQueue_.post([this] { playbackChanged(); });
            }
          });
    }
  }
  list();
}

// Takes the default output's monitor without asking. A server error wins; a missing sink or
// monitor name becomes PA_ERR_NOENTITY, so observers get either a filter or a reason.
void PulseContentPicker::selectDefaultOutput() {
  connection_.refreshDevices([this](const PulseConnection::Devices& devices) {
    std::string error = devices.error;
    std::string monitor;
    if (error.empty() && devices.sink) {
      monitor = devices.sink->monitorSource;
    }
    if (error.empty() && monitor.empty()) {
      error = pa_strerror(PA_ERR_NOENTITY);
    }
    mainQueue_.post([this, error, monitor] {
      if (!isActive()) {
        return;  // the capture that asked has ended meanwhile
      }
      for (const auto& observer : liveObservers()) {
        if (monitor.empty()) {
          observer->contentPickerStartDidFail(error);
        } else {
          observer->contentPickerDidSelect(std::make_shared<PulseContentFilter>(monitor));
        }
      }
    });
  });
}

void PulseContentPicker::list() {
  listing_ = true;
  // The number ties the answer to this request. If listing 4 is under way and closeDialog() moves
  // the number to 5, the answer to 4 is dropped.
  const std::uint64_t listing = ++listingNumber_;
  askPlayback(connection_, [this, listing](const Playback& playback, const std::string& error) {
    mainQueue_.post([this, listing, playback, error] { listed(listing, playback, error); });
  });
}

void PulseContentPicker::listed(std::uint64_t listing, const Playback& playback,
                                const std::string& error) {
  // The listing_ flag is left alone here, as it may belong to a newer request.
  if (listing != listingNumber_) {
    return;
  }
  listing_ = false;
  if (!isActive()) {
    return;
  }
  if (!error.empty()) {
    closeDialog();
    failed(error);
    return;
  }
  auto choices = sourceChoices(playback.defaultSink, playback.outputs, playback.streams,
                               static_cast<std::int64_t>(getpid()));
  // Relaunching for an unchanged list would close the dialog under the user's hand and lose the
  // selected row.
  if (dialog_ && choices == shown_) {
    return;  // nothing the user sees has changed
  }
  // Closing also turns watching off, so it is turned on again for the dialog about to open.
  closeDialog();
  watching_ = true;
  launch(std::move(choices));
}

void PulseContentPicker::launch(std::vector<SourceChoice> choices) {
  // Numbered before the start, so the result callback can carry the number. If dialog 1 is
  // replaced, closing moves the number to 2 and launching to 3, and a late result from 1 no longer
  // matches.
  const std::uint64_t number = ++dialogNumber_;
  std::string error;
  dialog_ = DialogProcess::start(
      zenityArguments(choices),
      [this, number](DialogProcess::Result result) {
        mainQueue_.post(
            [this, number, result = std::move(result)] { dialogEnded(number, result); });
      },
      error);
  if (!dialog_) {
    watching_ = false;
    failed(error);
    return;
  }
  // Kept to compare with the next listing and to resolve the id the dialog answers with.
  shown_ = std::move(choices);
}

void PulseContentPicker::dialogEnded(std::uint64_t number, const DialogProcess::Result& result) {
  if (number != dialogNumber_ || !dialog_) {
    return;  // closed by us: replaced by a fresh list, or the capture ended
  }
  dialog_ = nullptr;
  watching_ = false;
  // Moved to a local, so the answer can still be looked up while an observer presents the picker
  // again and fills a new list.
  const std::vector<SourceChoice> shown = std::move(shown_);
  shown_.clear();
  if (!isActive()) {
    return;
  }
  const DialogAnswer answer = readZenityAnswer(result);
  switch (answer.kind) {
    case DialogAnswer::Kind::kChosen: {
      const auto chosen = std::find_if(shown.begin(), shown.end(),
                                       [&](const SourceChoice& c) { return c.id == answer.id; });
      if (chosen == shown.end()) {
        failed("The source picker dialog answered an unknown choice: " + answer.id);
        return;
      }
      // An output gives a filter with a monitor name; an application gives an empty monitor name
      // and its own name, which is what makeStream() tells them apart by.
      const auto filter =
          chosen->kind == SourceChoice::Kind::kOutput
              ? std::make_shared<PulseContentFilter>(chosen->monitorSource)
              : std::make_shared<PulseContentFilter>(std::string(), chosen->application);
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidSelect(filter);
      }
      return;
    }
    case DialogAnswer::Kind::kNothingChosen:
      // OK without a row: the question stands, so the dialog comes back.
      watching_ = true;
      // The dialog is already cleared, so listed() launches a new one even when the choices are
      // the same.
      list();
      return;
    case DialogAnswer::Kind::kCancelled:
      for (const auto& observer : liveObservers()) {
        observer->contentPickerDidCancel();
      }
      return;
    case DialogAnswer::Kind::kFailed:
      failed(answer.reason);
      return;
  }
}

void PulseContentPicker::playbackChanged() {
  if (!dialog_ || listing_) {
    return;
  }
  // Waits for the burst to settle, then lists again; the dialog is relaunched only when what
  // it shows has changed.
  const std::uint64_t refresh = ++refreshNumber_;
  // Each change takes a new number, so of three changes numbered 7, 8 and 9 in quick succession,
  // only the timer of 9 still matches and lists.
  mainQueue_.postAfter(kRefreshDelay, [this, refresh] {
    if (refresh == refreshNumber_ && dialog_ && !listing_ && isActive()) {
      list();
    }
  });
}

// Main queue only. Leaves the picker as if nothing had been presented, and does no harm when
// nothing is open.
void PulseContentPicker::closeDialog() {
  watching_ = false;
  ++listingNumber_;  // a listing under way opens nothing
  listing_ = false;
  if (dialog_) {
    // Raised before the close, so the ending that the close causes is already out of date when
    // dialogEnded() sees it.
    ++dialogNumber_;
    dialog_->close();
    dialog_ = nullptr;
  }
  shown_.clear();
}

void PulseContentPicker::failed(const std::string& reason) {
  for (const auto& observer : liveObservers()) {
    observer->contentPickerStartDidFail(reason);
  }
}

// ---- capture stream ----

PulseCaptureStream::PulseCaptureStream(PulseConnection& connection, MainQueue& mainQueue,
                                       std::string monitorSource,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<CaptureStreamDelegate> delegate)
    : connection_(connection),
      mainQueue_(mainQueue),
      monitorSource_(std::move(monitorSource)),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

// Closing under the lock keeps the loop from calling into a dying object. An owed start is moved
// out and destroyed, uncalled, after the lock is released.
PulseCaptureStream::~PulseCaptureStream() {
  Completion pending;
  {
    Lock lock(connection_);
    closeStream();
    pending = std::move(pendingStart_);
  }
}

void PulseCaptureStream::addOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                                   SerialQueue& sampleQueue) {
  if (type != StreamOutputType::kAudio) {
    return;  // there is no picture here
  }
  Lock lock(connection_);
  // One output is held, so a later call replaces it. The queue is kept by plain pointer and must
  // outlive the deliveries; the lock is needed because the read callback uses both.
  output_ = std::move(output);
  sampleQueue_ = &sampleQueue;
}

void PulseCaptureStream::startCapture(Completion completion) {
  Lock lock(connection_);
  if (stream_ != nullptr) {
    // Posted rather than called, so the completion never runs inside startCapture() or under the
    // lock.
    mainQueue_.post([completion = std::move(completion)] { completion(std::nullopt); });
    return;
  }
  if (pendingStart_) {
    // A start is under way: this one shares its answer.
    pendingStart_ = [first = std::move(pendingStart_),
                     second = std::move(completion)](std::optional<std::string> error) {
      first(error);
      second(error);
    };
    return;
  }
  format_ = AudioFormat::make(SampleFormat::kFloat32, configuration_.sampleRate_hz,
                              configuration_.channelCount, true);
  if (!format_) {
    mainQueue_.post([completion = std::move(completion)] {
      completion(std::string(pa_strerror(PA_ERR_INVALID)));
    });
    return;
  }
  // Stored before waiting for the connection, because open() does nothing when no start is owed.
  pendingStart_ = std::move(completion);
  // The weak reference lets the stream be destroyed while the connection is still coming up.
  connection_.whenReady([weak = weak_from_this()](pa_context* context, const std::string& error) {
    if (auto self = weak.lock()) {
      self->open(context, error);
    }
  });
}

void PulseCaptureStream::open(pa_context* context, std::string error) {
  if (!pendingStart_ || stream_ != nullptr) {
    return;  // stopped before the connection was ready, or opened already
  }
  if (context != nullptr) {
    // The monitor's own channels (PA_STREAM_FIX_CHANNELS below): they are averaged to mono in
    // the process, as the microphone's are. Servers downmix differently, and PipeWire's is
    // 3 dB louder than an average, so loud stereo clipped.
    spec_ = floatSpec(configuration_.sampleRate_hz, configuration_.channelCount);
    stream_ = pa_stream_new(context, "System audio", &spec_, nullptr);
    if (stream_ == nullptr) {
      error = connection_.lastError();
    }
  }
  if (stream_ == nullptr) {
    // Reached without a context or without a new stream. The start is taken out before it is
    // called, so the completion finds no start pending.
    Completion start = std::move(pendingStart_);
    pendingStart_ = nullptr;
    start(error);
    return;
  }
  // Every opened stream gets a fresh flag. Tasks queued by an earlier stream hold the old one,
  // which stays false, so a restart cannot revive their audio.
  delivering_ = std::make_shared<std::atomic<bool>>(true);
  // Set before connecting, so no state change is missed.
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onReadable, this);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(kFragment_ms) * PA_USEC_PER_MSEC, &spec_));
  // PA_STREAM_ADJUST_LATENCY lets the server tune the source's latency to the fragment size, and
  // PA_STREAM_DONT_MOVE asks it to keep the stream on the chosen monitor.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_FIX_CHANNELS);
  // The server resolves this name when the stream connects.
  const char* device = monitorSource_.empty() ? "@DEFAULT_MONITOR@" : monitorSource_.c_str();
  if (pa_stream_connect_record(stream_, device, &attributes, flags) < 0) {
    error = connection_.lastError();
    // Closed before the answer, so a completion that starts again does not find the failed stream.
    closeStream();
    Completion start = std::move(pendingStart_);
    pendingStart_ = nullptr;
    start(error);
  }
}

void PulseCaptureStream::stopCapture(Completion completion) {
  {
    Lock lock(connection_);
    // Closed first, so the state callback can no longer answer the start that is failed below.
    closeStream();
    if (pendingStart_) {
      // Stopped before it started: the start is answered as failed, then the stop.
      mainQueue_.post(
          [start = std::move(pendingStart_)] { start(std::string(pa_strerror(PA_ERR_KILLED))); });
      pendingStart_ = nullptr;
    }
  }
  // A stop succeeds even when nothing was running.
  mainQueue_.post([completion = std::move(completion)] { completion(std::nullopt); });
}

// Needs the connection's lock, and must not run inside the stream's own callbacks, since it
// releases the stream. Calling it again does nothing more.
void PulseCaptureStream::closeStream() {
  running_ = false;
  if (delivering_) {
    // Tasks already on the sample queue check this flag when they run and then deliver nothing.
    delivering_->store(false);
  }
  if (stream_ == nullptr) {
    return;
  }
  // Silenced before the disconnect, which would otherwise report a state change to this object.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    pa_stream_disconnect(stream_);
  }
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseCaptureStream::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseCaptureStream*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    // The granted format is taken over before running_ is set, since onReadable() delivers only
    // while running and labels its samples with that format.
    self->adoptServerChannels(stream);
    self->running_ = true;
    if (Completion start = std::move(self->pendingStart_)) {
      self->pendingStart_ = nullptr;
      start(std::nullopt);
    }
    return;
  }
  // Still connecting: wait for the next state.
  if (PA_STREAM_IS_GOOD(state)) {
    return;
  }
  // Read first, before later calls can change the connection's last error.
  const std::string error = self->connection_.lastError();
  const bool wasRunning = self->running_;
  Completion start = std::move(self->pendingStart_);
  self->pendingStart_ = nullptr;
  // Not released inside its own callback: the stream is let go on the next loop turn.
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  // The capture can be started again from here on, while the old stream still waits for its
  // release.
  self->stream_ = nullptr;
  self->running_ = false;
  if (self->delivering_) {
    self->delivering_->store(false);
  }
  self->connection_.runLater([stream] { pa_stream_unref(stream); });
  // A failure is told once: to the start when one is owed, otherwise to the delegate if audio was
  // running.
  if (start) {
    start(error);
  } else if (wasRunning) {
    if (auto delegate = self->delegate_.lock()) {
      delegate->streamDidStop(error);
    }
  }
}

void PulseCaptureStream::adoptServerChannels(pa_stream* stream) {
  const pa_sample_spec* granted = pa_stream_get_sample_spec(stream);
  if (granted == nullptr || granted->channels == spec_.channels) {
    return;
  }
  const std::optional<AudioFormat> format =
      AudioFormat::make(SampleFormat::kFloat32, granted->rate, granted->channels, true);
  if (!format) {
    return;  // a channel count the converter cannot take: keep asking for mono
  }
  // Both change together, because onReadable() counts frames with one and describes them with the
  // other.
  spec_ = *granted;
  format_ = format;
  // The fragment was asked for in bytes of the mono stream: ask again in the granted frames.
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);
  // If mono was asked for and stereo granted at 48000 Hz, the 3840 bytes requested would last only
  // 10 ms; 20 ms now takes 7680.
  attributes.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(kFragment_ms) * PA_USEC_PER_MSEC, &spec_));
  if (pa_operation* operation = pa_stream_set_buffer_attr(stream, &attributes, nullptr, nullptr)) {
    pa_operation_unref(operation);
  }
}

void PulseCaptureStream::onReadable(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<PulseCaptureStream*>(userdata);
  const void* data = nullptr;
  std::size_t bytes = 0;
  const std::size_t frameBytes = pa_frame_size(&self->spec_);
  // A zero size means the buffer is empty. A null pointer with a size above zero is a hole, which
  // carries no samples but must still be dropped.
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    if (data != nullptr && self->running_ && self->sampleQueue_ != nullptr && bytes >= frameBytes) {
      // The server's memory is gone after the drop: the one copy of this path.
      std::vector<std::byte> samples(bytes - bytes % frameBytes);
      // Only whole frames are copied: of 7684 bytes in 8-byte frames, 7680 are kept, which makes
      // 960 frames.
      std::memcpy(samples.data(), data, samples.size());
      const auto frames = static_cast<std::int64_t>(samples.size() / frameBytes);
      // The task owns its samples and holds the output weakly, and it never touches the stream
      // object, so it may run after the stream is gone.
      self->sampleQueue_->async([output = self->output_, delivering = self->delivering_,
                                 format = *self->format_, frames,
                                 samples = std::move(samples)]() mutable {
        // Checked when the task runs, not when it is queued, so a stop also silences fragments
        // still waiting.
        if (!delivering->load()) {
          return;
        }
        if (auto receiver = output.lock()) {
          const PulseSampleBuffer buffer(format, frames, samples.data());
          receiver->streamDidOutput(buffer, StreamOutputType::kAudio);
        }
      });
    }
    // Dropped even when nothing was delivered, or the next peek would give the same fragment
    // again.
    pa_stream_drop(stream);
  }
}

std::shared_ptr<CaptureStream> PulseCaptureStreamFactory::makeStream(
    std::shared_ptr<ContentFilter> filter, const StreamConfiguration& configuration,
    std::weak_ptr<CaptureStreamDelegate> delegate) {
  std::string monitor;
  // A null filter, or one of another type, leaves the monitor name empty, and the stream then
  // records the default output's monitor.
  if (const auto* chosen = dynamic_cast<const PulseContentFilter*>(filter.get())) {
    // The application name is looked at first, so a filter carrying both would record the
    // application.
    if (!chosen->application.empty()) {
      return std::make_shared<PulseApplicationStream>(connection_, mainQueue_, chosen->application,
                                                      configuration, std::move(delegate));
    }
    monitor = chosen->monitorSource;
  }
  return std::make_shared<PulseCaptureStream>(connection_, mainQueue_, std::move(monitor),
                                              configuration, std::move(delegate));
}

}  // namespace nimbel::pulse
