// System audio: the content picker, the stream of the chosen source, its sample buffers and
// the flow check that tells the user whether system audio really arrives.

#include <algorithm>
#include <cctype>
#include <utility>

#include "capture/capture_service.h"
#include "output/status_text.h"

namespace nimbel {
namespace {

// Relays one stream's own stop to the service, naming the stream it came from.
class StreamStopRelay final : public CaptureStreamDelegate {
 public:
  using Handler = std::function<void(const PlatformFailure& failure)>;
  explicit StreamStopRelay(Handler handler) : handler_(std::move(handler)) {}
  void streamDidStop(const PlatformFailure& failure) override { handler_(failure); }

 private:
  Handler handler_;
};

// Hands one stream's sample buffers to the service with the stream's number, on the queue the
// stream delivers on.
class StreamOutputRelay final : public CaptureStreamOutput {
 public:
  StreamOutputRelay(std::weak_ptr<CaptureService> service, std::uint64_t stream)
      : service_(std::move(service)), stream_(stream) {}
  void streamDidOutput(const SampleBuffer& buffer) override {
    if (auto service = service_.lock())
      service->streamDidOutput(stream_, buffer);
  }

 private:
  const std::weak_ptr<CaptureService> service_;
  const std::uint64_t stream_;
};

}  // namespace

void CaptureService::presentContentPicker() {
  mainThread_.assertCurrent();
  if (!isActive()) {
    writer_.writeStatus(state::kError, text::kStartBeforeSelecting);
    return;
  }
  if (!platform_.contentPicker.showsPicker()) {
    // Nothing is shown, so nothing is waited for: the platform chooses at once.
    writer_.writeStatus(state::kAwaitingSelection, platform_.wording.selectingWithoutPicker);
    showContentPicker();
    return;
  }
  writer_.writeStatus(state::kAwaitingSelection, platform_.wording.openingPicker);
  platform_.mainQueue.postAfter(kPickerPresentationDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->showContentPicker();
    }
  });
}

void CaptureService::showContentPicker() {
  mainThread_.assertCurrent();
  if (!isActive()) {
    return;  // stopped within the delay: the picker is never shown
  }
  platform_.contentPicker.setActive(true);
  platform_.contentPicker.describeRequest(
      {session_.askingApplication, session_.microphone.stream != nullptr});
  platform_.contentPicker.present();
}

void CaptureService::contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) {
  // The choice belongs to the capture live now, not to whichever runs when the step does.
  const std::optional<std::uint64_t> capture = liveCapture();
  if (!capture) {
    return;
  }
  writer_.writeStatus(state::kAwaitingSelection, platform_.contentPicker.showsPicker()
                                                     ? text::kSourceSelected
                                                     : platform_.wording.selectedWithoutPicker);
  platform_.mainQueue.post(
      [weak = weak_from_this(), capture = *capture, filter = std::move(filter)] {
        if (auto self = weak.lock()) {
          self->startSystemStream(capture, filter);
        }
      });
}

void CaptureService::startSystemStream(std::uint64_t capture,
                                       std::shared_ptr<ContentFilter> filter) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture)) {
    return;  // chosen for a capture that has ended
  }
  if (session_.pauseWanted()) {
    // Nothing starts while paused: the choice waits for resume, and the host hears that the
    // capture is still paused.
    session_.systemAudio.pausedSelection = std::move(filter);
    writeBareStatus(state::kPaused);
    return;
  }
  SystemStream started;
  started.number = streams_.advance();
  started.filter = filter;
  started.stopRelay = std::make_shared<StreamStopRelay>(
      [weak = weak_from_this(), number = started.number](const PlatformFailure& failure) {
        // Platform thread: the rest happens on the main thread, where the stream field lives.
        if (auto self = weak.lock()) {
          self->platform_.mainQueue.post(
              [self, number, failure] { self->systemStreamStopped(number, failure); });
        }
      });
  started.outputRelay = std::make_shared<StreamOutputRelay>(weak_from_this(), started.number);
  started.stream = platform_.captureStreams.makeStream(std::move(filter), StreamConfiguration{},
                                                       started.stopRelay);
  try {
    started.stream->addOutput(started.outputRelay, *systemAudioQueue_);
  } catch (const PlatformError& error) {
    reportSystemStreamStartFailure(error.failure());
    return;
  } catch (const std::exception& error) {
    reportSystemStreamStartFailure({PlatformFailure::Kind::kOther, error.what()});
    return;
  }
  std::shared_ptr<CaptureStream> stream = started.stream;
  stream->startCapture([self = shared_from_this(), capture,
                        started = std::move(started)](std::optional<PlatformFailure> error) {
    self->platform_.mainQueue.post([self, capture, started, error = std::move(error)] {
      self->systemStreamStarted(capture, started, error);
    });
  });
}

void CaptureService::systemStreamStarted(std::uint64_t capture, SystemStream started,
                                         std::optional<PlatformFailure> error) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture)) {
    // The capture this stream was chosen for has ended: nothing may keep recording for it,
    // and a failure to start is no news for a capture that has already reported its end.
    if (!error) {
      stopQuietly(started.stream);
    }
    return;
  }
  if (session_.pauseWanted()) {
    // Paused while the stream started: it records nothing now, and the choice is tried again
    // on resume, whether or not this start worked.
    if (!error) {
      stopQuietly(started.stream);
    }
    session_.systemAudio.pausedSelection = started.filter;
    return;
  }
  if (error) {
    reportSystemStreamStartFailure(*error);
    return;
  }
  // A replaced stream is stopped so that two streams never feed the same frames; one whose
  // pause or resume is in flight is stopped by that answer, which finds it replaced.
  SystemStream& current = session_.systemAudio.stream;
  if (current.stream && current.running) {
    stopQuietly(current.stream);
  }
  started.running = true;
  current = started;
  setSystemAudioStream(started.number);
  if (isPaused() && session_.microphone.stream) {
    try {
      session_.microphone.stream->resume();
    } catch (const std::exception& microphoneError) {
      // The microphone's failure, never a denial of system audio.
      reportSystemStreamStartFailure({PlatformFailure::Kind::kOther, microphoneError.what()});
      return;  // still paused, with the new stream kept
    }
  }
  setAudioHeld(false);
  session_.pause = PauseRequest::kResumed;  // this line answers a resume that waited for a stream
  writer_.writeStatus(state::kCapturing, text::kMicrophoneAndSystemActive);
  platform_.mainQueue.postAfter(
      kSystemAudioFlowCheckDelay,
      [weak = weak_from_this(), watched = std::weak_ptr<CaptureStream>(started.stream)] {
        if (auto self = weak.lock()) {
          self->checkSystemAudioFlow(watched);
        }
      });
}

void CaptureService::reportSystemStreamStartFailure(const PlatformFailure& failure) {
  if (failure.kind == PlatformFailure::Kind::kDenied) {
    writer_.writeStatus(state::kCapturing, platform_.wording.systemAudioDenied);
    return;
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(text::kSystemAudioCouldNotStartPrefix, failure.words,
                                              text::kSystemAudioCouldNotStartSuffix));
}

void CaptureService::checkSystemAudioFlow(std::weak_ptr<CaptureStream> watched) {
  mainThread_.assertCurrent();
  const auto stream = watched.lock();
  if (!stream || stream != session_.systemAudio.stream.stream) {
    return;  // replaced or gone since
  }
  if (!isActive() || isPaused()) {
    return;
  }
  const Counters now = counters();
  if (now.systemAudioSamples == 0) {
    writer_.writeStatus(state::kCapturing, platform_.wording.noSystemSamples);
  } else if (now.systemAudioConversionFailures >= 1) {
    writer_.writeStatus(state::kCapturing, text::kSystemSamplesNotConverted);
  } else if (now.systemAudioFramesEmitted == 0) {
    writer_.writeStatus(state::kCapturing, text::kSystemSamplesNoFrame);
  }
}

void CaptureService::contentPickerDidCancel() {
  // Platform thread: the stop runs on the main thread, where the capture's fields live.
  platform_.mainQueue.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->isActive()) {
      self->stop(/*reportStatus=*/true, std::string(self->platform_.wording.pickerCancelled));
    }
  });
}

void CaptureService::contentPickerStartDidFail(const std::string& description) {
  // Platform thread: the report belongs to the capture live now, and whether it is paused is
  // known on the main thread.
  const std::optional<std::uint64_t> capture = liveCapture();
  if (!capture) {
    return;
  }
  platform_.mainQueue.post([weak = weak_from_this(), capture = *capture, description] {
    if (auto self = weak.lock()) {
      self->reportPickerStartFailure(capture, description);
    }
  });
}

void CaptureService::reportPickerStartFailure(std::uint64_t capture,
                                              const std::string& description) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture) || session_.pauseWanted()) {
    return;  // no news for an ended capture, and no "capturing" while paused
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(platform_.wording.pickerCouldNotStartPrefix,
                                              description, text::kPickerCouldNotStartSuffix));
}

void CaptureService::streamDidOutput(std::uint64_t stream, const SampleBuffer& buffer) {
  systemAudioQueueRole_.assertCurrent();
  CaptureTimes times;
  {
    MutexLock lock(stateLock_);
    if (stream != shared_.systemAudioStream) {
      return;  // another stream's buffer (replaced, or of an earlier capture): not this audio
    }
    shared_.counters.systemAudioSamples += 1;
    times = shared_.times;
  }
  if (!isActive() || isPaused()) {
    return;
  }
  SystemQueueState& queueState = systemQueueState_;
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
    shared_.counters.systemAudioConversionFailures += 1;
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
  const std::uint64_t now = platform_.hostClock.nowHostTime();
  std::optional<double> captured_ms;
  if (buffer.captureHostTime) {
    captured_ms = millisecondsSince(times.origin, *buffer.captureHostTime);
  }
  const CaptureTimeline::Placement placement =
      queueState.timeline.place(captured_ms, millisecondsSince(times.origin, now),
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
    shared_.counters.systemAudioFramesEmitted += frames;
    shared_.systemFrameAt = now;
    alreadyReported = std::exchange(shared_.systemAudioFlowReported, true);
  }
  if (!alreadyReported) {
    writer_.writeStatus(state::kCapturing, text::kSystemFramesFlowing);
  }
}

void CaptureService::systemStreamStopped(std::uint64_t stopped, const PlatformFailure& failure) {
  mainThread_.assertCurrent();
  if (!isActive() || isPaused()) {
    return;
  }
  SystemStream& current = session_.systemAudio.stream;
  if (!current.stream || stopped != current.number) {
    return;  // a stream that is no longer the capture's; the current one still runs
  }
  current = {};
  setSystemAudioStream(0);
  const std::optional<std::uint64_t> capture = liveCapture();
  if (!capture) {
    return;
  }
  if (failure.kind != PlatformFailure::Kind::kUnavailable) {
    reportSystemStreamStopped(*capture, failure.words);
    return;
  }
  // The platform's audio service is gone, which the microphone hears too: its restart answers
  // first, and a failed one ends the capture without a word about the microphone being active.
  platform_.mainQueue.postAfter(
      kServiceLossVerdictDelay,
      [weak = weak_from_this(), capture = *capture, description = failure.words] {
        if (auto self = weak.lock()) {
          self->reportSystemStreamStopped(capture, description);
        }
      });
}

void CaptureService::reportSystemStreamStopped(std::uint64_t capture,
                                               const std::string& description) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture) || isPaused() || !session_.microphone.stream) {
    return;
  }
  writer_.writeStatus(state::kCapturing,
                      text::withPlatformWords(text::kSystemAudioStoppedPrefix, description,
                                              text::kSystemAudioStoppedSuffix));
}

void CaptureService::clearSystemAudioQueueState() {
  systemAudioQueueRole_.assertCurrent();
  systemQueueState_.converter.reset();
  systemQueueState_.timeline.newCapture();
  systemFrames_.reset();
}

void CaptureService::stopQuietly(const std::shared_ptr<CaptureStream>& stream) {
  stream->stopCapture([stream](std::optional<PlatformFailure>) {});
}

}  // namespace nimbel
