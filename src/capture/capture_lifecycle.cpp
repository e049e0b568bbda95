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

void CaptureService::startStep(std::uint64_t capture, bool microphoneOnly, bool granted) {
  // A step whose capture has been stopped ends silently, even if a newer capture runs.
  if (!isActive() || capture != captureNumber_) {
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
  writeBareStatus(state::kPaused);
}

void CaptureService::resume() {
  if (!isActive() || !isPaused()) {
    return;
  }
  if (microphoneOnly_) {
    if (microphoneEngine_) {
      try {
        microphoneEngine_->start();
      } catch (const std::exception&) {
        failCapture(text::kCouldNotResumeMicrophone);
        return;
      }
    }
    {
      std::lock_guard lock(stateLock_);
      paused_ = false;
    }
    writer_.writeStatus(state::kCapturing, text::kMicrophoneOnlyActive);
    return;
  }
  // Capture with system audio and no stream yet: the user picks a source again.
  writer_.writeStatus(state::kAwaitingSelection, text::kChooseSourceToResume);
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
  if (microphoneEngine_) {
    microphoneEngine_->inputNode().removeTap(0);
  }
  if (duplexPlayer_) {
    duplexPlayer_->stopAll();
    duplexPlayer_.reset();
  }
  if (microphoneEngine_) {
    microphoneEngine_->stop();
  }
  microphoneFrames_.reset();
  duplexFrames_.reset();
  systemFrames_.reset();
  microphoneConfigurationObserver_.reset();
  microphoneEngine_.reset();
  microphoneOnly_ = false;
  duplex_ = false;
  pickerRegistered_ = false;
  platform_.mainQueue.post([self = shared_from_this(), reportStatus, message = std::move(message)] {
    self->stopStep(reportStatus, message);
  });
}

void CaptureService::stopStep(bool reportStatus, std::optional<std::string> message) {
  if (!reportStatus) {
    return;
  }
  if (message) {
    writer_.writeStatus(state::kStopped, *message);
  } else {
    writeBareStatus(state::kStopped);
  }
}

void CaptureService::presentContentPicker() {
  // The content picker and the system-audio stream are not part of this build yet: a capture
  // with system audio records the microphone alone.
  if (!isActive()) {
    writer_.writeStatus(state::kError, text::kStartBeforeSelecting);
  }
}

}  // namespace nimbel
