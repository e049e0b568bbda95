// Start, pause, resume and stop of a capture, with their deferred main-thread steps.

#include <utility>

#include "capture/capture_service.h"
#include "output/status_text.h"

namespace nimbel {

void CaptureService::start(bool consentConfirmed, bool microphoneOnly, bool duplex, bool bargeIn) {
  if (!consentConfirmed) {
    writer_.writeStatus(state::kError, text::kConsentRequired);
    return;
  }
  std::uint64_t capture;
  {
    std::lock_guard lock(stateLock_);
    if (active_) {
      return;  // a second start is ignored, whatever its mode
    }
    active_ = true;
    paused_ = false;
    microphoneOnly_ = microphoneOnly;
    duplex_ = duplex;
    systemAudioSamples_ = 0;
    systemAudioConversionFailures_ = 0;
    systemAudioFramesEmitted_ = 0;
    microphoneBuffersReceived_ = 0;
    microphoneFramesEmitted_ = 0;
    systemAudioFlowReported_ = false;
    capture = ++captureNumber_;
  }
  bargeIn_ = duplex && bargeIn;
  bargeInResponse_ = 0;
  pauseWanted_ = false;
  pauseAnswerOwed_ = false;
  pausedSelection_.reset();
  responsesBeforePlayer_ = {};
  startPhase_ = StartPhase::kAwaitingPermission;
  if (pendingStopReport_) {
    writeStopReport(*pendingStopReport_);  // the last capture's end comes before this one
    pendingStopReport_.reset();
  }
  writer_.writeStatus(state::kAwaitingSelection, microphoneOnly
                                                     ? text::kRequestingMicrophone
                                                     : text::kRequestingMicrophoneAndContent);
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

bool CaptureService::isLiveCapture(std::uint64_t capture) {
  std::lock_guard lock(stateLock_);
  return active_ && captureNumber_ == capture;
}

std::optional<std::uint64_t> CaptureService::liveCapture() {
  std::lock_guard lock(stateLock_);
  return active_ ? std::optional(captureNumber_) : std::nullopt;
}

void CaptureService::startStep(std::uint64_t capture, bool microphoneOnly, bool granted) {
  if (!isLiveCapture(capture)) {
    return;
  }
  if (!granted) {
    failCapture(text::kMicrophonePermissionDenied);
    return;
  }
  if (pauseWanted_) {
    // Nothing starts while paused; the host has its "paused" already, and resume goes on.
    startPhase_ = StartPhase::kGrantedWhilePaused;
    return;
  }
  startSources(microphoneOnly);
}

void CaptureService::startSources(bool microphoneOnly) {
  startPhase_ = StartPhase::kSourcesStarted;
  writer_.writeStatus(state::kAwaitingSelection, text::kMicrophonePermissionGranted);
  try {
    startMicrophone(responsesBeforePlayer_);
  } catch (const std::exception& error) {
    failCapture(std::string(text::kCouldNotStartMicrophonePrefix) + error.what());
    return;
  }
  reportMicrophoneHealthAfterStartup();
  if (microphoneOnly) {
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  // Capture with system audio: the picker takes over from here.
  platform_.contentPicker.addObserver(weak_from_this());
  pickerRegistered_ = true;
  presentContentPicker();
}

// The last "pause" or "resume" wins: a pause is taken whatever a resume before it still waits
// for, and no audio of the other state reaches the host after it.
void CaptureService::pause() {
  if (!isActive() || pauseWanted_) {
    return;
  }
  pauseWanted_ = true;
  {
    std::lock_guard lock(stateLock_);
    paused_ = true;
  }
  // The engine first: once it is paused no tap call runs, so nothing recorded before the pause
  // lands in the accumulators after they are emptied.
  if (microphoneEngine_) {
    microphoneEngine_->pause();
  }
  microphoneFrames_.reset();
  duplexFrames_.reset();
  // Emptied on the system-audio queue, after any buffer that was already past the paused check.
  systemAudioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->systemFrames_.reset();
  });
  if (systemStream_.running || systemStream_.changing) {
    pauseAnswerOwed_ = true;  // "paused" once the stream has stopped
    settleSystemStream();
    return;
  }
  pauseAnswerOwed_ = false;
  writeBareStatus(state::kPaused);
}

void CaptureService::resume() {
  if (!isActive() || !pauseWanted_) {
    return;
  }
  pauseWanted_ = false;
  if (startPhase_ != StartPhase::kSourcesStarted) {
    {
      std::lock_guard lock(stateLock_);
      paused_ = false;
    }
    // Still waiting for the permission answer: the start step carries on when it comes.
    if (startPhase_ == StartPhase::kGrantedWhilePaused) {
      startSources(microphoneOnly_);
    }
    return;
  }
  if (microphoneOnly_) {
    if (!restartPausedEngine()) {
      return;
    }
    {
      std::lock_guard lock(stateLock_);
      paused_ = false;
    }
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  if (pausedSelection_) {
    // A source chosen while paused replaces the paused stream; its start resumes everything.
    dropSystemStream();
    if (const auto capture = liveCapture()) {
      startSystemStream(*capture, std::exchange(pausedSelection_, nullptr));
    }
    return;
  }
  if (!systemStream_.stream) {
    // No source yet, or its stream ended: the user picks one, and the selection resumes the
    // microphone and clears the pause.
    writer_.writeStatus(state::kAwaitingSelection, text::kChooseSourceToResume);
    platform_.contentPicker.present();
    return;
  }
  if (!restartPausedEngine()) {
    return;
  }
  pauseAnswerOwed_ = true;  // "capturing" once the stream runs again
  settleSystemStream();
}

bool CaptureService::restartPausedEngine() {
  if (!microphoneEngine_) {
    return true;
  }
  try {
    microphoneEngine_->start();
  } catch (const std::exception&) {
    failCapture(text::kCouldNotResumeMicrophone);
    return false;
  }
  return true;
}

void CaptureService::settleSystemStream() {
  SystemStream& current = systemStream_;
  if (!current.stream || current.changing) {
    return;  // the answer in flight settles it
  }
  const auto change = [this, &current](bool start) {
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
  };
  if (pauseWanted_ && current.running) {
    change(/*start=*/false);
    return;
  }
  if (!pauseWanted_ && !current.running) {
    change(/*start=*/true);
    return;
  }
  if (!pauseWanted_) {
    std::lock_guard lock(stateLock_);
    paused_ = false;
  }
  if (pauseAnswerOwed_) {
    pauseAnswerOwed_ = false;
    writeBareStatus(pauseWanted_ ? state::kPaused : state::kCapturing);
  }
}

void CaptureService::systemStreamChanged(std::uint64_t capture,
                                         std::shared_ptr<CaptureStream> stream, bool started,
                                         std::optional<PlatformFailure> error) {
  if (!isLiveCapture(capture) || stream != systemStream_.stream) {
    // The capture has ended or the stream was replaced meanwhile, and either said so; a stream
    // that started for nobody is stopped again.
    if (started && !error) {
      stopQuietly(stream);
    }
    return;
  }
  systemStream_.changing = false;
  if (error) {
    // The stream stays the service's, so that the capture's stop stops it.
    failCapture(started ? text::kCouldNotResumeSystemAudio : text::kCouldNotPauseSystemAudio);
    return;
  }
  systemStream_.running = started;
  settleSystemStream();
}

void CaptureService::dropSystemStream() {
  if (systemStream_.stream && (systemStream_.running || systemStream_.changing)) {
    stopQuietly(systemStream_.stream);
  }
  systemStream_ = {};
  std::lock_guard lock(stateLock_);
  systemAudioStream_ = 0;
}

void CaptureService::stop(bool reportStatus, std::optional<std::string> message) {
  bool wasActive;
  {
    std::lock_guard lock(stateLock_);
    wasActive = active_;
    active_ = false;
    paused_ = false;
    systemAudioStream_ = 0;
  }
  if (!wasActive) {
    return;
  }
  pauseWanted_ = false;
  pauseAnswerOwed_ = false;
  pausedSelection_.reset();
  ++microphoneStartNumber_;  // any pending health check belongs to a capture that has ended
  stopMicrophoneChain();
  microphoneFrames_.reset();
  duplexFrames_.reset();
  microphoneConfigurationObserver_.reset();
  microphoneEngine_.reset();
  // The converter belongs to the system-audio queue: it is let go there, and the system frames
  // emptied, after any buffer that was already being converted, so that none of it reaches the
  // next capture.
  systemAudioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->systemConverter_.reset();
      self->systemFrames_.reset();
    }
  });
  microphoneOnly_ = false;
  duplex_ = false;
  if (pickerRegistered_) {
    platform_.contentPicker.setActive(false);
    platform_.contentPicker.removeObserver(this);
    pickerRegistered_ = false;
  }
  std::shared_ptr<StopReport> report;
  if (reportStatus) {
    report = std::make_shared<StopReport>(StopReport{std::move(message), false});
    pendingStopReport_ = report;
  }
  std::shared_ptr<CaptureStream> stream = std::move(systemStream_.stream);
  systemStream_ = {};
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
