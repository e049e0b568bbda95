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
  }
  // The one reset of a capture, while nothing of it runs: the sources' state, then what every
  // thread reads of the capture, then the main thread's own.
  microphone_.beginCapture(duplex, options.bargeIn);
  systemAudio_.beginCapture(options.appName);
  {
    MutexLock lock(stateLock_);
    shared_ = SharedState{};
    shared_.lifecycle = Lifecycle::kAwaitingPermission;
    // Capture times count from here, on the host clock every source's times are on.
    shared_.times = CaptureTimes{options.timestamps, platform_.hostClock.nowHostTime()};
    capture = captures_.advance();
  }
  session_ = Session{};
  session_.microphoneOnly = microphoneOnly;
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
  if (pauseWanted()) {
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
    microphone_.start();
  } catch (const std::exception& error) {
    failCapture(std::string(text::kCouldNotStartMicrophonePrefix) + error.what());
    return;
  }
  microphone_.scheduleHealthCheck();
  if (const std::optional<std::uint64_t> capture = liveCapture()) {
    scheduleStallCheck(*capture);
  }
  if (microphoneOnly) {
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  // Capture with system audio: the picker takes over from here.
  systemAudio_.registerPicker();
}

// The last "pause" or "resume" wins: a pause is taken whatever a resume before it still waits
// for, and no audio of the other state reaches the host after it.
void CaptureService::pause() {
  mainThread_.assertCurrent();
  if (!isActive() || pauseWanted()) {
    return;
  }
  session_.pause = PauseRequest::kPaused;
  setAudioHeld(true);
  // The microphone first: once it is paused no tap call runs, so nothing recorded before the pause
  // lands in the accumulators after they are emptied.
  microphone_.pause();
  systemAudio_.pause();
  if (const SystemAudioSource::StreamState stream = systemAudio_.streamState();
      stream.running || stream.changing) {
    session_.pause = PauseRequest::kPauseAnswerOwed;  // "paused" once the stream has stopped
    settleSystemStream();
    return;
  }
  writeBareStatus(state::kPaused);
}

void CaptureService::resume() {
  mainThread_.assertCurrent();
  if (!isActive() || !pauseWanted()) {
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
    if (!microphone_.resumePaused()) {
      return;
    }
    setAudioHeld(false);
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  if (std::shared_ptr<ContentFilter> selection = systemAudio_.takePausedSelection()) {
    // A source chosen while paused replaces the paused stream; its start resumes everything.
    systemAudio_.dropStream();
    if (const auto capture = liveCapture()) {
      systemAudio_.startStream(*capture, std::move(selection));
    }
    return;
  }
  if (!systemAudio_.streamState().exists) {
    // No source yet, or its stream ended: the user picks one, and the selection resumes the
    // microphone and clears the pause.
    writer_.writeStatus(state::kAwaitingSelection, text::kChooseSourceToResume);
    platform_.contentPicker.present();
    return;
  }
  if (!microphone_.resumePaused()) {
    return;
  }
  session_.pause = PauseRequest::kResumeAnswerOwed;  // "capturing" once the stream runs again
  settleSystemStream();
}

void CaptureService::settleSystemStream() {
  const SystemAudioSource::StreamState current = systemAudio_.streamState();
  if (!current.exists || current.changing) {
    return;  // the answer in flight settles it
  }
  const bool pausing = pauseWanted();
  if (pausing == current.running) {
    systemAudio_.changeStream(/*start=*/!pausing);
    return;
  }
  if (!pausing) {
    setAudioHeld(false);
  }
  if (session_.pause == PauseRequest::kPauseAnswerOwed ||
      session_.pause == PauseRequest::kResumeAnswerOwed) {
    session_.pause = pausing ? PauseRequest::kPaused : PauseRequest::kResumed;
    writeBareStatus(pausing ? state::kPaused : state::kCapturing);
  }
}

void CaptureService::systemStreamSettled() {
  mainThread_.assertCurrent();
  settleSystemStream();
}

bool CaptureService::systemStreamStarted() {
  mainThread_.assertCurrent();
  if (isPaused() && microphone_.hasStream()) {
    try {
      microphone_.resumeStream();
    } catch (const std::exception& microphoneError) {
      // The microphone's failure, never a denial of system audio.
      systemAudio_.reportStartFailure({PlatformFailure::Kind::kOther, microphoneError.what()});
      return false;
    }
  }
  setAudioHeld(false);
  session_.pause = PauseRequest::kResumed;  // this line answers a resume that waited for a stream
  writer_.writeStatus(state::kCapturing, text::kMicrophoneAndSystemActive);
  return true;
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
  }
  microphone_.stop();
  std::shared_ptr<CaptureStream> stream = systemAudio_.stop();
  std::shared_ptr<StopReport> report;
  if (reportStatus) {
    report = std::make_shared<StopReport>(StopReport{std::move(message), false});
    pendingStopReport_ = report;
  }
  session_ = {};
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
