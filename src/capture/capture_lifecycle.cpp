// Start, pause, resume and stop of a capture, with their deferred main-thread steps.

#include "capture/capture_service.h"
#include "output/status_text.h"

namespace nimbel {

void CaptureService::start(bool consentConfirmed, bool microphoneOnly, bool duplex) {
  if (!consentConfirmed) {
    writer_.writeStatus(state::kError, text::kConsentRequired);
    return;
  }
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
  }
  const std::uint64_t capture = ++captureNumber_;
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
  return capture == captureNumber_ && isActive();
}

void CaptureService::startStep(std::uint64_t capture, bool microphoneOnly, bool granted) {
  if (!isLiveCapture(capture)) {
    return;
  }
  if (!granted) {
    failCapture(text::kMicrophonePermissionDenied);
    return;
  }
  writer_.writeStatus(state::kAwaitingSelection, text::kMicrophonePermissionGranted);
  try {
    startMicrophone();
  } catch (const std::exception& error) {
    failCapture(std::string(text::kCouldNotStartMicrophonePrefix) + error.what());
    return;
  }
  reportMicrophoneHealthAfterStartup();
  if (microphoneOnly) {
    {
      std::lock_guard lock(stateLock_);
      paused_ = false;
    }
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  // Capture with system audio: the picker takes over from here.
  platform_.contentPicker.addObserver(weak_from_this());
  pickerRegistered_ = true;
  presentContentPicker();
}

void CaptureService::pause() {
  if (!isActive() || isPaused()) {
    return;
  }
  {
    std::lock_guard lock(stateLock_);
    paused_ = true;
  }
  microphoneFrames_.reset();
  systemFrames_.reset();
  if (microphoneEngine_) {
    microphoneEngine_->pause();
  }
  if (!systemStream_.stream) {
    writeBareStatus(state::kPaused);
    return;
  }
  systemStream_.stream->stopCapture(
      [self = shared_from_this(), capture = captureNumber_](std::optional<std::string> error) {
        self->platform_.mainQueue.post(
            [self, capture, error = std::move(error)] { self->pauseStep(capture, error); });
      });
}

// The stream stays the service's either way, so that resume can start it again.
void CaptureService::pauseStep(std::uint64_t capture, std::optional<std::string> error) {
  if (!isLiveCapture(capture)) {
    return;  // the capture has ended meanwhile, and said so
  }
  if (error) {
    failCapture(text::kCouldNotPauseSystemAudio);
    return;
  }
  writeBareStatus(state::kPaused);
}

void CaptureService::resume() {
  if (!isActive() || !isPaused()) {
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
  systemStream_.stream->startCapture(
      [self = shared_from_this(), capture = captureNumber_](std::optional<std::string> error) {
        self->platform_.mainQueue.post(
            [self, capture, error = std::move(error)] { self->resumeStep(capture, error); });
      });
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

void CaptureService::resumeStep(std::uint64_t capture, std::optional<std::string> error) {
  if (!isLiveCapture(capture)) {
    return;  // the capture has ended meanwhile, and said so
  }
  if (error) {
    failCapture(text::kCouldNotResumeSystemAudio);
    return;
  }
  {
    std::lock_guard lock(stateLock_);
    paused_ = false;
  }
  writeBareStatus(state::kCapturing);
}

void CaptureService::stop(bool reportStatus, std::optional<std::string> message) {
  bool wasActive;
  {
    std::lock_guard lock(stateLock_);
    wasActive = active_;
    active_ = false;
    paused_ = false;
  }
  if (!wasActive) {
    return;
  }
  ++microphoneStartNumber_;  // any pending health check belongs to a capture that has ended
  stopMicrophoneChain();
  microphoneFrames_.reset();
  duplexFrames_.reset();
  systemFrames_.reset();
  microphoneConfigurationObserver_.reset();
  microphoneEngine_.reset();
  // The converter belongs to the system-audio queue: it is let go there, after any buffer
  // being converted.
  systemAudioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->systemConverter_.reset();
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
  stream->stopCapture([self = shared_from_this(), stream, report](std::optional<std::string>) {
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
