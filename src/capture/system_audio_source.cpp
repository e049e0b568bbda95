// System audio: the content picker, the stream of the chosen source, its sample buffers and
// the flow check that tells the user whether system audio really arrives.

#include "capture/system_audio_source.h"

#include <utility>

#include "output/status_text.h"

namespace nimbel {
namespace {

// Relays one stream's own stop to the source, naming the stream it came from.
class StreamStopRelay final : public CaptureStreamDelegate {
 public:
  using Handler = std::function<void(const PlatformFailure& failure)>;
  explicit StreamStopRelay(Handler handler) : handler_(std::move(handler)) {}
  void streamDidStop(const PlatformFailure& failure) override { handler_(failure); }

 private:
  Handler handler_;
};

// Hands one stream's sample buffers to the source with the stream's number, on the queue the
// stream delivers on, while the source's owner lives.
class StreamOutputRelay final : public CaptureStreamOutput {
 public:
  StreamOutputRelay(std::weak_ptr<void> alive, SystemAudioSource& source, std::uint64_t stream)
      : alive_(std::move(alive)), source_(source), stream_(stream) {}
  void streamDidOutput(const SampleBuffer& buffer) override {
    if (auto keep = alive_.lock())
      source_.streamDidOutput(stream_, buffer);
  }

 private:
  const std::weak_ptr<void> alive_;
  SystemAudioSource& source_;
  const std::uint64_t stream_;
};

}  // namespace

SystemAudioSource::SystemAudioSource(CaptureSourceHost& host, BoundedJSONWriter& writer,
                                     const CapturePlatform& platform,
                                     std::unique_ptr<SerialQueue> queue)
    : host_(host), writer_(writer), platform_(platform), queue_(std::move(queue)) {}

void SystemAudioSource::beginCapture(std::string askingApplication) {
  mainThread_.assertCurrent();
  {
    MutexLock lock(stateLock_);
    shared_ = SharedState{};
  }
  systemFrames_.resetTimes();
  session_ = Session{};
  session_.askingApplication = std::move(askingApplication);
}

void SystemAudioSource::registerPicker() {
  mainThread_.assertCurrent();
  // Held by the host's lifetime: the picker never calls a source whose host has gone.
  platform_.contentPicker.addObserver(
      std::shared_ptr<ContentPickerObserver>(host_.lifetime(), this));
  session_.pickerRegistered = true;
  presentPicker();
}

void SystemAudioSource::presentPicker() {
  mainThread_.assertCurrent();
  if (!host_.isActive()) {
    writer_.writeStatus(state::kError, text::kStartBeforeSelecting);
    return;
  }
  if (!platform_.contentPicker.showsPicker()) {
    // Nothing is shown, so nothing is waited for: the platform chooses at once.
    writer_.writeStatus(state::kAwaitingSelection, platform_.wording.selectingWithoutPicker);
    showPicker();
    return;
  }
  writer_.writeStatus(state::kAwaitingSelection, platform_.wording.openingPicker);
  platform_.mainQueue.postAfter(kPickerPresentationDelay, [alive = host_.weakLifetime(), this] {
    if (auto keep = alive.lock()) {
      showPicker();
    }
  });
}

void SystemAudioSource::showPicker() {
  mainThread_.assertCurrent();
  if (!host_.isActive()) {
    return;  // stopped within the delay: the picker is never shown
  }
  platform_.contentPicker.setActive(true);
  platform_.contentPicker.describeRequest(
      {session_.askingApplication, host_.hasMicrophoneStream()});
  platform_.contentPicker.present();
}

void SystemAudioSource::contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) {
  // The choice belongs to the capture live now, not to whichever runs when the step does.
  const std::optional<std::uint64_t> capture = host_.liveCapture();
  if (!capture) {
    return;
  }
  writer_.writeStatus(state::kAwaitingSelection, platform_.contentPicker.showsPicker()
                                                     ? text::kSourceSelected
                                                     : platform_.wording.selectedWithoutPicker);
  platform_.mainQueue.post(
      [alive = host_.weakLifetime(), this, capture = *capture, filter = std::move(filter)] {
        if (auto keep = alive.lock()) {
          startStream(capture, filter);
        }
      });
}

void SystemAudioSource::startStream(std::uint64_t capture, std::shared_ptr<ContentFilter> filter) {
  mainThread_.assertCurrent();
  if (!host_.isLiveCapture(capture)) {
    return;  // chosen for a capture that has ended
  }
  if (host_.pauseWanted()) {
    // Nothing starts while paused: the choice waits for resume, and the host hears that the
    // capture is still paused.
    session_.pausedSelection = std::move(filter);
    host_.writeBareStatus(state::kPaused);
    return;
  }
  Stream started;
  started.number = streams_.advance();
  started.filter = filter;
  started.stopRelay = std::make_shared<StreamStopRelay>([alive = host_.weakLifetime(), this,
                                                         number = started.number](
                                                            const PlatformFailure& failure) {
    // Platform thread: the rest happens on the main thread, where the stream field lives.
    if (auto keep = alive.lock()) {
      platform_.mainQueue.post([keep, this, number, failure] { streamStopped(number, failure); });
    }
  });
  started.outputRelay =
      std::make_shared<StreamOutputRelay>(host_.weakLifetime(), *this, started.number);
  started.stream = platform_.captureStreams.makeStream(std::move(filter), StreamConfiguration{},
                                                       started.stopRelay);
  try {
    started.stream->addOutput(started.outputRelay, *queue_);
  } catch (const PlatformError& error) {
    reportStartFailure(error.failure());
    return;
  } catch (const std::exception& error) {
    reportStartFailure({PlatformFailure::Kind::kOther, error.what()});
    return;
  }
  std::shared_ptr<CaptureStream> stream = started.stream;
  stream->startCapture([keep = host_.lifetime(), this, capture,
                        started = std::move(started)](std::optional<PlatformFailure> error) {
    platform_.mainQueue.post([keep, this, capture, started, error = std::move(error)] {
      streamStarted(capture, started, error);
    });
  });
}

void SystemAudioSource::streamStarted(std::uint64_t capture, Stream started,
                                      std::optional<PlatformFailure> error) {
  mainThread_.assertCurrent();
  if (!host_.isLiveCapture(capture)) {
    // The capture this stream was chosen for has ended: nothing may keep recording for it,
    // and a failure to start is no news for a capture that has already reported its end.
    if (!error) {
      stopQuietly(started.stream);
    }
    return;
  }
  if (host_.pauseWanted()) {
    // Paused while the stream started: it records nothing now, and the choice is tried again
    // on resume, whether or not this start worked.
    if (!error) {
      stopQuietly(started.stream);
    }
    session_.pausedSelection = started.filter;
    return;
  }
  if (error) {
    reportStartFailure(*error);
    return;
  }
  // A replaced stream is stopped so that two streams never feed the same frames; one whose
  // pause or resume is in flight is stopped by that answer, which finds it replaced.
  Stream& current = session_.stream;
  if (current.stream && current.running) {
    stopQuietly(current.stream);
  }
  started.running = true;
  current = started;
  setCurrentStream(started.number);
  if (!host_.systemStreamStarted()) {
    return;  // still paused, with the new stream kept
  }
  platform_.mainQueue.postAfter(
      kFlowCheckDelay,
      [alive = host_.weakLifetime(), this, watched = std::weak_ptr<CaptureStream>(started.stream)] {
        if (auto keep = alive.lock()) {
          checkFlow(watched);
        }
      });
}

void SystemAudioSource::reportStartFailure(const PlatformFailure& failure) {
  if (failure.kind == PlatformFailure::Kind::kDenied) {
    writer_.writeStatus(state::kCapturing, platform_.wording.systemAudioDenied);
    return;
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(text::kSystemAudioCouldNotStartPrefix, failure.words,
                                              text::kSystemAudioCouldNotStartSuffix));
}

void SystemAudioSource::checkFlow(std::weak_ptr<CaptureStream> watched) {
  mainThread_.assertCurrent();
  const auto stream = watched.lock();
  if (!stream || stream != session_.stream.stream) {
    return;  // replaced or gone since
  }
  if (!host_.isActive() || host_.isPaused()) {
    return;
  }
  const Counters now = counters();
  if (now.samples == 0) {
    writer_.writeStatus(state::kCapturing, platform_.wording.noSystemSamples);
  } else if (now.conversionFailures >= 1) {
    writer_.writeStatus(state::kCapturing, text::kSystemSamplesNotConverted);
  } else if (now.framesEmitted == 0) {
    writer_.writeStatus(state::kCapturing, text::kSystemSamplesNoFrame);
  }
}

void SystemAudioSource::checkStall() {
  mainThread_.assertCurrent();
  std::optional<std::uint64_t> frameAt;
  {
    MutexLock lock(stateLock_);
    frameAt = shared_.frameAt;
  }
  // Told once per stall; frames coming back make the next stall news again.
  if (!stalledSince(platform_.hostClock, frameAt)) {
    session_.stallReported = session_.stallReported && !frameAt;
  } else if (session_.stream.running && !std::exchange(session_.stallReported, true)) {
    writer_.writeStatus(state::kCapturing, platform_.wording.noSystemSamples);
  }
}

void SystemAudioSource::contentPickerDidCancel() {
  // Platform thread: the stop runs on the main thread, where the capture's fields live.
  platform_.mainQueue.post([alive = host_.weakLifetime(), this] {
    auto keep = alive.lock();
    if (keep && host_.isActive()) {
      host_.stop(/*reportStatus=*/true, std::string(platform_.wording.pickerCancelled));
    }
  });
}

void SystemAudioSource::contentPickerStartDidFail(const std::string& description) {
  // Platform thread: the report belongs to the capture live now, and whether it is paused is
  // known on the main thread.
  const std::optional<std::uint64_t> capture = host_.liveCapture();
  if (!capture) {
    return;
  }
  platform_.mainQueue.post([alive = host_.weakLifetime(), this, capture = *capture, description] {
    if (auto keep = alive.lock()) {
      reportPickerStartFailure(capture, description);
    }
  });
}

void SystemAudioSource::reportPickerStartFailure(std::uint64_t capture,
                                                 const std::string& description) {
  mainThread_.assertCurrent();
  if (!host_.isLiveCapture(capture) || host_.pauseWanted()) {
    return;  // no news for an ended capture, and no "capturing" while paused
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(platform_.wording.pickerCouldNotStartPrefix,
                                              description, text::kPickerCouldNotStartSuffix));
}

void SystemAudioSource::streamDidOutput(std::uint64_t stream, const SampleBuffer& buffer) {
  queueRole_.assertCurrent();
  {
    MutexLock lock(stateLock_);
    if (stream != shared_.currentStream) {
      return;  // another stream's buffer (replaced, or of an earlier capture): not this audio
    }
    shared_.counters.samples += 1;
  }
  const CaptureTimes times = host_.captureTimes();
  if (!host_.isActive() || host_.isPaused()) {
    return;
  }
  QueueState& queueState = queueState_;
  if (queueState.converterStream != stream) {
    // Another source is another signal: nothing of the last stream's history or pending bytes
    // joins this one's frames.
    queueState.converter.reset();
    systemFrames_.reset();
    queueState.timeline.newRun();
    queueState.converterStream = stream;
  }
  const auto countFailure = [this] {
    MutexLock lock(stateLock_);
    shared_.counters.conversionFailures += 1;
  };
  std::optional<ByteBuffer> pcm;
  // A view onto the sample buffer's own memory, valid for this call only; nothing when its
  // planes do not match its format.
  if (const auto view = PCMBuffer::viewNoCopy(buffer.format, buffer.planes, buffer.frameCount)) {
    if (!queueState.converter) {
      queueState.converter = PCM16Normalizer::create(buffer.format, std::nullopt);
    }
    if (std::shared_ptr<PCM16Normalizer> converter = queueState.converter) {
      pcm = converter->convert(*view);
    }
  }
  if (!pcm || pcm->empty()) {
    countFailure();
    return;
  }
  const HostClock& clock = platform_.hostClock;
  const std::uint64_t now = clock.nowHostTime();
  std::optional<double> captured_ms;
  if (buffer.captureHostTime) {
    captured_ms = millisecondsSince(clock, times.origin, *buffer.captureHostTime);
  }
  const CaptureTimeline::Placement placement =
      queueState.timeline.place(captured_ms, millisecondsSince(clock, times.origin, now),
                                static_cast<std::int64_t>(pcm->size() / 2));
  if (placement.stale || placement.jumped) {
    systemFrames_.reset();  // a part-filled frame does not reach across a hole
  }
  if (placement.stale) {
    return;  // held back by a stalled server: not new audio
  }
  const std::int64_t frames =
      systemFrames_.append(*pcm, "system", writer_,
                           times.stamped ? std::optional(placement.firstSample_ms) : std::nullopt);
  if (frames < 1) {
    return;
  }
  bool alreadyReported;
  {
    MutexLock lock(stateLock_);
    shared_.counters.framesEmitted += frames;
    shared_.frameAt = now;
    alreadyReported = std::exchange(shared_.flowReported, true);
  }
  if (!alreadyReported) {
    writer_.writeStatus(state::kCapturing, text::kSystemFramesFlowing);
  }
}

void SystemAudioSource::streamStopped(std::uint64_t stopped, const PlatformFailure& failure) {
  mainThread_.assertCurrent();
  if (!host_.isActive() || host_.isPaused()) {
    return;
  }
  Stream& current = session_.stream;
  if (!current.stream || stopped != current.number) {
    return;  // a stream that is no longer the capture's; the current one still runs
  }
  current = {};
  setCurrentStream(0);
  const std::optional<std::uint64_t> capture = host_.liveCapture();
  if (!capture) {
    return;
  }
  if (failure.kind != PlatformFailure::Kind::kUnavailable) {
    reportStreamStopped(*capture, failure.words);
    return;
  }
  // The platform's audio service is gone, which the microphone hears too: its restart answers
  // first, and a failed one ends the capture without a word about the microphone being active.
  platform_.mainQueue.postAfter(
      kServiceLossVerdictDelay,
      [alive = host_.weakLifetime(), this, capture = *capture, description = failure.words] {
        if (auto keep = alive.lock()) {
          reportStreamStopped(capture, description);
        }
      });
}

void SystemAudioSource::reportStreamStopped(std::uint64_t capture, const std::string& description) {
  mainThread_.assertCurrent();
  if (!host_.isLiveCapture(capture) || host_.isPaused() || !host_.hasMicrophoneStream()) {
    return;
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(text::kSystemAudioStoppedPrefix, description,
                                              text::kSystemAudioStoppedSuffix));
}

void SystemAudioSource::pause() {
  mainThread_.assertCurrent();
  queue_->async([alive = host_.weakLifetime(), this] {
    if (auto keep = alive.lock())
      systemFrames_.reset();
  });
}

SystemAudioSource::StreamState SystemAudioSource::streamState() const {
  mainThread_.assertCurrent();
  const Stream& current = session_.stream;
  return {current.stream != nullptr, current.running, current.changing};
}

void SystemAudioSource::changeStream(bool start) {
  mainThread_.assertCurrent();
  Stream& current = session_.stream;
  current.changing = true;
  auto done = [keep = host_.lifetime(), this, capture = host_.liveCapture().value_or(0),
               stream = current.stream, start](std::optional<PlatformFailure> error) {
    platform_.mainQueue.post([keep, this, capture, stream, start, error = std::move(error)] {
      streamChanged(capture, stream, start, error);
    });
  };
  if (start) {
    current.stream->startCapture(std::move(done));
  } else {
    current.stream->stopCapture(std::move(done));
  }
}

void SystemAudioSource::streamChanged(std::uint64_t capture, std::shared_ptr<CaptureStream> stream,
                                      bool started, std::optional<PlatformFailure> error) {
  mainThread_.assertCurrent();
  Stream& current = session_.stream;
  if (!host_.isLiveCapture(capture) || stream != current.stream) {
    // The capture has ended or the stream was replaced meanwhile, and either said so; a stream
    // that started for nobody is stopped again.
    if (started && !error) {
      stopQuietly(stream);
    }
    return;
  }
  current.changing = false;
  if (error) {
    // The stream stays the source's, so that the capture's stop stops it.
    host_.failCapture(started ? text::kCouldNotResumeSystemAudio : text::kCouldNotPauseSystemAudio);
    return;
  }
  current.running = started;
  host_.systemStreamSettled();
}

void SystemAudioSource::dropStream() {
  mainThread_.assertCurrent();
  Stream& current = session_.stream;
  if (current.stream && (current.running || current.changing)) {
    stopQuietly(current.stream);
  }
  current = {};
  setCurrentStream(0);
}

std::shared_ptr<ContentFilter> SystemAudioSource::takePausedSelection() {
  mainThread_.assertCurrent();
  return std::exchange(session_.pausedSelection, nullptr);
}

std::shared_ptr<CaptureStream> SystemAudioSource::stop() {
  mainThread_.assertCurrent();
  setCurrentStream(0);
  // The converter belongs to the system-audio queue: it is let go there, and the frames
  // emptied, after any buffer that was already being converted, so that none of it reaches the
  // next capture.
  queue_->async([alive = host_.weakLifetime(), this] {
    if (auto keep = alive.lock()) {
      clearQueueState();
    }
  });
  if (session_.pickerRegistered) {
    platform_.contentPicker.setActive(false);
    platform_.contentPicker.removeObserver(this);
  }
  std::shared_ptr<CaptureStream> stream = std::move(session_.stream.stream);
  session_ = {};  // what is left: the relays and the paused selection
  return stream;
}

bool SystemAudioSource::isPickerRegistered() const {
  mainThread_.assertCurrent();
  return session_.pickerRegistered;
}

void SystemAudioSource::setCurrentStream(std::uint64_t stream) {
  MutexLock lock(stateLock_);
  shared_.currentStream = stream;
  shared_.frameAt.reset();  // a new stream is judged from its own first frame
}

void SystemAudioSource::forgetLastFrame() {
  MutexLock lock(stateLock_);
  shared_.frameAt.reset();
}

SystemAudioSource::Counters SystemAudioSource::counters() {
  MutexLock lock(stateLock_);
  return shared_.counters;
}

void SystemAudioSource::clearQueueState() {
  queueRole_.assertCurrent();
  queueState_.converter.reset();
  queueState_.timeline.newCapture();
  systemFrames_.reset();
}

void SystemAudioSource::stopQuietly(const std::shared_ptr<CaptureStream>& stream) {
  stream->stopCapture([stream](std::optional<PlatformFailure>) {});
}

}  // namespace nimbel
