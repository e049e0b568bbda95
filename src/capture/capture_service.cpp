/*
 * Builds the service, answers questions about its state, runs the periodic stall check and passes
 * other calls on to the two sources. The lifecycle, the hold flag and the capture number share one
 * lock, which is released before a source is called. The stall check carries its capture's number
 * and ends once that capture is no longer live.
 */
#include "capture/capture_service.h"

#include <utility>

#include "output/status_text.h"

namespace nimbel {

std::shared_ptr<CaptureService> CaptureService::create(
    BoundedJSONWriter& writer, const CapturePlatform& platform,
    std::unique_ptr<SerialQueue> systemAudioQueue) {
  // The constructor is private, which rules out make_shared. A shared_ptr must own the object
  // before shared_from_this and weak_from_this can serve the deferred steps.
  return std::shared_ptr<CaptureService>(
      new CaptureService(writer, platform, std::move(systemAudioQueue)));
}

CaptureService::CaptureService(BoundedJSONWriter& writer, const CapturePlatform& platform,
                               std::unique_ptr<SerialQueue> systemAudioQueue)
    : writer_(writer),
      platform_(platform),
      microphone_(*this, writer, platform_),
      systemAudio_(*this, writer, platform_, std::move(systemAudioQueue)) {}

bool CaptureService::isActive() {
  MutexLock lock(stateLock_);
  return shared_.lifecycle != Lifecycle::kIdle;
}

bool CaptureService::isPaused() {
  MutexLock lock(stateLock_);
  return shared_.audioHeld;
}

CaptureService::Counters CaptureService::counters() {
  // The two sources are read one after the other, so their figures may come from slightly
  // different moments.
  const MicrophoneSource::Counters microphone = microphone_.counters();
  const SystemAudioSource::Counters system = systemAudio_.counters();
  return {microphone.buffersReceived, microphone.framesEmitted, system.samples,
          system.conversionFailures, system.framesEmitted};
}

bool CaptureService::isLiveCapture(std::uint64_t capture) {
  MutexLock lock(stateLock_);
  // A stop leaves the capture number as it is, so the number alone would still match afterwards;
  // the lifecycle test is what turns late steps away.
  return shared_.lifecycle != Lifecycle::kIdle && captures_.isCurrent(capture);
}

std::optional<std::uint64_t> CaptureService::liveCapture() {
  MutexLock lock(stateLock_);
  return shared_.lifecycle != Lifecycle::kIdle ? std::optional(captures_.current()) : std::nullopt;
}

CaptureTimes CaptureService::captureTimes() {
  MutexLock lock(stateLock_);
  return shared_.times;
}

std::shared_ptr<void> CaptureService::lifetime() {
  return shared_from_this();
}

std::weak_ptr<void> CaptureService::weakLifetime() {
  return weak_from_this();
}

bool CaptureService::pauseWanted() const {
  mainThread_.assertCurrent();
  // Can differ from isPaused: after a resume this is false at once, while the audio may stay held
  // until the sources run again.
  return session_.pause == PauseRequest::kPaused ||
         session_.pause == PauseRequest::kPauseAnswerOwed;
}

CaptureService::Lifecycle CaptureService::lifecycle() {
  MutexLock lock(stateLock_);
  return shared_.lifecycle;
}

void CaptureService::setLifecycle(Lifecycle lifecycle) {
  MutexLock lock(stateLock_);
  shared_.lifecycle = lifecycle;
}

void CaptureService::setAudioHeld(bool held) {
  {
    MutexLock lock(stateLock_);
    shared_.audioHeld = held;
  }
  if (held) {
    // Nothing flows while paused: stalls are judged again once frames come after the resume.
    microphone_.forgetLastFrame();
    systemAudio_.forgetLastFrame();
  }
}

void CaptureService::scheduleStallCheck(std::uint64_t capture) {
  // Holds only a weak pointer, so a waiting check does not keep the service alive.
  platform_.mainQueue.postAfter(kStallCheckPeriod, [weak = weak_from_this(), capture] {
    if (auto self = weak.lock()) {
      self->checkAudioStalls(capture);
    }
  });
}

void CaptureService::checkAudioStalls(std::uint64_t capture) {
  mainThread_.assertCurrent();
  if (!isLiveCapture(capture)) {
    return;  // ended: the checks end with it
  }
  // Scheduled before the tests below, so the checks go on through a pause and can find a stall
  // after the resume.
  scheduleStallCheck(capture);
  if (isPaused() || lifecycle() != Lifecycle::kRunning) {
    return;
  }
  if (microphone_.checkStall()) {
    systemAudio_.checkStall();
  }
}

bool CaptureService::hasDuplexPlayer() {
  return microphone_.hasDuplexPlayer();
}

bool CaptureService::hasMicrophoneStream() const {
  return microphone_.hasStream();
}

bool CaptureService::observesDeviceChanges() const {
  return microphone_.observesDeviceChanges();
}

bool CaptureService::hasSystemStream() const {
  return systemAudio_.streamState().exists;
}

bool CaptureService::isPickerRegistered() const {
  return systemAudio_.isPickerRegistered();
}

void CaptureService::playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                                      std::int64_t packet) {
  microphone_.playDuplexPacket(std::move(pcm), rate, response, packet);
}

void CaptureService::stopDuplexResponse(std::int64_t response) {
  microphone_.stopDuplexResponse(response);
}

void CaptureService::presentContentPicker() {
  systemAudio_.presentPicker();
}

void CaptureService::writeBareStatus(const char* state) {
  // Carries no message field and is not marked as an audio frame, so no frame slot is taken for
  // it.
  writer_.enqueue({{"type", std::string("status")}, {"state", std::string(state)}}, false);
}

void CaptureService::failCapture(const std::string& message) {
  // The error line is written first and the stop is told not to report, so this capture gets no
  // "stopped" line after its error.
  writer_.writeStatus(state::kError, message);
  stop(/*reportStatus=*/false, std::nullopt);
}

}  // namespace nimbel
