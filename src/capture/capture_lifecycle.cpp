// Start, pause, resume and stop of a capture, with their deferred main-thread steps.

#include <utility>

#include "capture/capture_service.h"
#include "output/status_text.h"

namespace nimbel {

void CaptureService::start(bool consentConfirmed, bool microphoneOnly, bool duplex,
                           StartOptions options) {
  mainThread_.assertCurrent();
  if (!consentConfirmed) {
    writer_.writeStatus(state::kError, text::kConsentRequired);
    return;
  }
  std::uint64_t capture;
  {
    MutexLock lock(stateLock_);
    if (shared_.lifecycle != Lifecycle::kIdle) {
      return;  // a second start is ignored, whatever its mode
    }
    // The one reset of a capture: what every thread reads of it, then the main thread's own.
    shared_ = SharedState{};
    shared_.lifecycle = Lifecycle::kAwaitingPermission;
    // Capture times count from here, on the host clock every source's times are on.
    shared_.times = CaptureTimes{options.timestamps, platform_.hostClock.nowHostTime()};
    capture = captures_.advance();
  }
  for (PCMFrameAccumulator* frames : {&microphoneFrames_, &duplexFrames_, &systemFrames_}) {
    frames->resetTimes();
  }
  session_ = Session{};
  session_.microphoneOnly = microphoneOnly;
  session_.duplex = duplex;
  session_.bargeIn = duplex && options.bargeIn;
  session_.askingApplication = options.appName;
  if (pendingStopReport_) {
    writeStopReport(*pendingStopReport_);  // the last capture's end comes before this one
    pendingStopReport_.reset();
  }
  writer_.writeStatus(state::kAwaitingSelection,
                      microphoneOnly ? platform_.wording.requestingMicrophone
                                     : platform_.wording.requestingMicrophoneAndContent);
  // The permission answer may come on any thread; the step goes on on the main thread.
  platform_.mainQueue.post([self = shared_from_this(), capture, microphoneOnly] {
    self->platform_.microphonePermission.requestAccess(
        [self, capture, microphoneOnly](bool granted) {
          self->platform_.mainQueue.post([self, capture, microphoneOnly, granted] {
            self->startStep(capture, microphoneOnly, granted);
          });
        });
  });
}

void CaptureService::startStep(std::uint64_t capture, bool microphoneOnly, bool granted) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture)) {
    return;
  }
  if (!granted) {
    failCapture(text::kMicrophonePermissionDenied);
    return;
  }
  if (session_.pauseWanted()) {
    // Nothing starts while paused; the host has its "paused" already, and resume goes on.
    setLifecycle(Lifecycle::kGrantedWhilePaused);
    return;
  }
  startSources(microphoneOnly);
}

void CaptureService::startSources(bool microphoneOnly) {
  setLifecycle(Lifecycle::kRunning);
  writer_.writeStatus(state::kAwaitingSelection, platform_.wording.microphoneAccessGranted);
  try {
    startMicrophone(session_.responsesBeforePlayer);
  } catch (const std::exception& error) {
    failCapture(std::string(text::kCouldNotStartMicrophonePrefix) + error.what());
    return;
  }
  reportMicrophoneHealthAfterStartup();
  if (const std::optional<std::uint64_t> capture = liveCapture()) {
    scheduleStallCheck(*capture);
  }
  if (microphoneOnly) {
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  // Capture with system audio: the picker takes over from here.
  platform_.contentPicker.addObserver(weak_from_this());
  session_.systemAudio.pickerRegistered = true;
  presentContentPicker();
}

// The last "pause" or "resume" wins: a pause is taken whatever a resume before it still waits
// for, and no audio of the other state reaches the host after it.
void CaptureService::pause() {
  mainThread_.assertCurrent();
  if (!isActive() || session_.pauseWanted()) {
    return;
  }
  session_.pause = PauseRequest::kPaused;
  setAudioHeld(true);
  // The microphone first: once it is paused no tap call runs, so nothing recorded before the pause
  // lands in the accumulators after they are emptied.
  if (session_.microphone.stream) {
    session_.microphone.stream->pause();
  }
  microphoneFrames_.reset();
  duplexFrames_.reset();
  // Emptied on the system-audio queue, after any buffer that was already past the paused check.
  systemAudioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->systemFrames_.reset();
  });
  const SystemStream& stream = session_.systemAudio.stream;
  if (stream.running || stream.changing) {
    session_.pause = PauseRequest::kPauseAnswerOwed;  // "paused" once the stream has stopped
    settleSystemStream();
    return;
  }
  writeBareStatus(state::kPaused);
}

void CaptureService::resume() {
  mainThread_.assertCurrent();
  if (!isActive() || !session_.pauseWanted()) {
    return;
  }
  // A "paused" still owed turns into the "capturing" the settled stream will answer with.
  session_.pause = session_.pause == PauseRequest::kPauseAnswerOwed
                       ? PauseRequest::kResumeAnswerOwed
                       : PauseRequest::kResumed;
  if (const Lifecycle now = lifecycle(); now != Lifecycle::kRunning) {
    setAudioHeld(false);
    // Still waiting for the permission answer: the start step carries on when it comes.
    if (now == Lifecycle::kGrantedWhilePaused) {
      startSources(session_.microphoneOnly);
    }
    return;
  }
  if (session_.microphoneOnly) {
    if (!resumePausedMicrophone()) {
      return;
    }
    setAudioHeld(false);
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  if (session_.systemAudio.pausedSelection) {
    // A source chosen while paused replaces the paused stream; its start resumes everything.
    dropSystemStream();
    if (const auto capture = liveCapture()) {
      startSystemStream(*capture, std::exchange(session_.systemAudio.pausedSelection, nullptr));
    }
    return;
  }
  if (!session_.systemAudio.stream.stream) {
    // No source yet, or its stream ended: the user picks one, and the selection resumes the
    // microphone and clears the pause.
    writer_.writeStatus(state::kAwaitingSelection, text::kChooseSourceToResume);
    platform_.contentPicker.present();
    return;
  }
  if (!resumePausedMicrophone()) {
    return;
  }
  session_.pause = PauseRequest::kResumeAnswerOwed;  // "capturing" once the stream runs again
  settleSystemStream();
}

bool CaptureService::resumePausedMicrophone() {
  MicrophoneChain& chain = session_.microphone;
  if (!chain.stream) {
    return true;
  }
  try {
    chain.stream->resume();
  } catch (const PlatformError& error) {
    // The device or the sound server went away while paused: its reason, as a restart gives it.
    failCapture(error.kind() == PlatformFailure::Kind::kUnavailable
                    ? std::string(text::kMicrophoneRestartFailedPrefix) + error.what()
                    : std::string(text::kCouldNotResumeMicrophone));
    return false;
  } catch (const std::exception&) {
    failCapture(text::kCouldNotResumeMicrophone);
    return false;
  }
  if (std::exchange(chain.rebuiltWhilePaused, false)) {
    reportMicrophoneHealthAfterStartup();
  }
  return true;
}

void CaptureService::settleSystemStream() {
  SystemStream& current = session_.systemAudio.stream;
  if (!current.stream || current.changing) {
    return;  // the answer in flight settles it
  }
  const bool pauseWanted = session_.pauseWanted();
  if (pauseWanted == current.running) {
    changeSystemStream(/*start=*/!pauseWanted);
    return;
  }
  if (!pauseWanted) {
    setAudioHeld(false);
  }
  if (session_.pause == PauseRequest::kPauseAnswerOwed ||
      session_.pause == PauseRequest::kResumeAnswerOwed) {
    session_.pause = pauseWanted ? PauseRequest::kPaused : PauseRequest::kResumed;
    writeBareStatus(pauseWanted ? state::kPaused : state::kCapturing);
  }
}

void CaptureService::changeSystemStream(bool start) {
  SystemStream& current = session_.systemAudio.stream;
  current.changing = true;
  auto done = [self = shared_from_this(), capture = liveCapture().value_or(0),
               stream = current.stream, start](std::optional<PlatformFailure> error) {
    self->platform_.mainQueue.post([self, capture, stream, start, error = std::move(error)] {
      self->systemStreamChanged(capture, stream, start, error);
    });
  };
  if (start) {
    current.stream->startCapture(std::move(done));
  } else {
    current.stream->stopCapture(std::move(done));
  }
}

void CaptureService::systemStreamChanged(std::uint64_t capture,
                                         std::shared_ptr<CaptureStream> stream, bool started,
                                         std::optional<PlatformFailure> error) {
  mainThread_.assertCurrent();
  SystemStream& current = session_.systemAudio.stream;
  if (!isLiveCapture(capture) || stream != current.stream) {
    // The capture has ended or the stream was replaced meanwhile, and either said so; a stream
    // that started for nobody is stopped again.
    if (started && !error) {
      stopQuietly(stream);
    }
    return;
  }
  current.changing = false;
  if (error) {
    // The stream stays the service's, so that the capture's stop stops it.
    failCapture(started ? text::kCouldNotResumeSystemAudio : text::kCouldNotPauseSystemAudio);
    return;
  }
  current.running = started;
  settleSystemStream();
}

void CaptureService::dropSystemStream() {
  SystemStream& current = session_.systemAudio.stream;
  if (current.stream && (current.running || current.changing)) {
    stopQuietly(current.stream);
  }
  current = {};
  setSystemAudioStream(0);
}

void CaptureService::stop(bool reportStatus, std::optional<std::string> message) {
  mainThread_.assertCurrent();
  {
    MutexLock lock(stateLock_);
    if (shared_.lifecycle == Lifecycle::kIdle) {
      return;
    }
    shared_.lifecycle = Lifecycle::kIdle;
    shared_.audioHeld = false;
    shared_.systemAudioStream = 0;
  }
  microphoneStarts_.advance();  // any pending health check belongs to a capture that has ended
  stopMicrophoneChain();
  microphoneFrames_.reset();
  duplexFrames_.reset();
  session_.microphone.deviceChangeObservation.reset();
  session_.microphone.stream.reset();
  // The converter belongs to the system-audio queue: it is let go there, and the system frames
  // emptied, after any buffer that was already being converted, so that none of it reaches the
  // next capture.
  systemAudioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->clearSystemAudioQueueState();
    }
  });
  if (session_.systemAudio.pickerRegistered) {
    platform_.contentPicker.setActive(false);
    platform_.contentPicker.removeObserver(this);
  }
  std::shared_ptr<StopReport> report;
  if (reportStatus) {
    report = std::make_shared<StopReport>(StopReport{std::move(message), false});
    pendingStopReport_ = report;
  }
  std::shared_ptr<CaptureStream> stream = std::move(session_.systemAudio.stream.stream);
  session_ = {};  // what is left of the capture: its mode, pause, relays and paused selection
  if (!stream) {
    platform_.mainQueue.post([self = shared_from_this(), report] { self->stopStep(report); });
    return;
  }
  // A stream that fails to stop is not reported; "stopped" follows either way.
  stream->stopCapture([self = shared_from_this(), stream, report](std::optional<PlatformFailure>) {
    self->platform_.mainQueue.post([self, report] { self->stopStep(report); });
  });
}

void CaptureService::stopStep(const std::shared_ptr<StopReport>& report) {
  mainThread_.assertCurrent();
  if (!report) {
    return;
  }
  writeStopReport(*report);
  if (pendingStopReport_ == report) {
    pendingStopReport_.reset();
  }
}

void CaptureService::writeStopReport(StopReport& report) {
  if (report.written) {
    return;
  }
  report.written = true;
  if (report.message) {
    writer_.writeStatus(state::kStopped, *report.message);
  } else {
    writeBareStatus(state::kStopped);
  }
}

}  // namespace nimbel
