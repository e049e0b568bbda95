#include "capture/capture_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "output/status_text.h"

namespace nimbel {

std::shared_ptr<CaptureService> CaptureService::create(
    BoundedJSONWriter& writer, const CapturePlatform& platform,
    std::unique_ptr<SerialQueue> systemAudioQueue) {
  return std::shared_ptr<CaptureService>(
      new CaptureService(writer, platform, std::move(systemAudioQueue)));
}

CaptureService::CaptureService(BoundedJSONWriter& writer, const CapturePlatform& platform,
                               std::unique_ptr<SerialQueue> systemAudioQueue)
    : writer_(writer), platform_(platform), systemAudioQueue_(std::move(systemAudioQueue)) {}

bool CaptureService::isActive() {
  MutexLock lock(stateLock_);
  return shared_.lifecycle != Lifecycle::kIdle;
}

bool CaptureService::isPaused() {
  MutexLock lock(stateLock_);
  return shared_.audioHeld;
}

CaptureService::Counters CaptureService::counters() {
  MutexLock lock(stateLock_);
  return shared_.counters;
}

bool CaptureService::isLiveCapture(std::uint64_t capture) {
  MutexLock lock(stateLock_);
  return shared_.lifecycle != Lifecycle::kIdle && captures_.isCurrent(capture);
}

std::optional<std::uint64_t> CaptureService::liveCapture() {
  MutexLock lock(stateLock_);
  return shared_.lifecycle != Lifecycle::kIdle ? std::optional(captures_.current()) : std::nullopt;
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
  MutexLock lock(stateLock_);
  shared_.audioHeld = held;
  if (held) {
    // Nothing flows while paused: stalls are judged again once frames come after the resume.
    shared_.microphoneFrameAt.reset();
    shared_.systemFrameAt.reset();
  }
}

void CaptureService::setSystemAudioStream(std::uint64_t stream) {
  MutexLock lock(stateLock_);
  shared_.systemAudioStream = stream;
  shared_.systemFrameAt.reset();  // a new stream is judged from its own first frame
}

double CaptureService::millisecondsSince(std::uint64_t origin, std::uint64_t hostTime) const {
  const HostClock& clock = platform_.hostClock;
  return hostTime >= origin ? clock.secondsForHostTime(hostTime - origin) * 1000.0
                            : -clock.secondsForHostTime(origin - hostTime) * 1000.0;
}

bool CaptureService::stalled(const std::optional<std::uint64_t>& frameAt) const {
  if (!frameAt) {
    return false;
  }
  const std::uint64_t now = platform_.hostClock.nowHostTime();
  const double stallAfter_s = std::chrono::duration<double>(kStallAfter).count();
  return now > *frameAt && platform_.hostClock.secondsForHostTime(now - *frameAt) >= stallAfter_s;
}

void CaptureService::scheduleStallCheck(std::uint64_t capture) {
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
  scheduleStallCheck(capture);
  if (isPaused() || lifecycle() != Lifecycle::kRunning) {
    return;
  }
  std::optional<std::uint64_t> microphoneAt;
  std::optional<std::uint64_t> systemAt;
  {
    MutexLock lock(stateLock_);
    microphoneAt = shared_.microphoneFrameAt;
    systemAt = shared_.systemFrameAt;
  }
  // A source told once per stall; its frames coming back make the next stall news again.
  if (!stalled(microphoneAt)) {
    session_.microphoneStallReported = session_.microphoneStallReported && !microphoneAt;
  } else if (session_.microphone.stream && !std::exchange(session_.microphoneStallReported, true)) {
    if (session_.duplex) {
      failCapture(platform_.wording.voiceProcessingNoAudio);
      return;
    }
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneNoBuffers);
  }
  if (!stalled(systemAt)) {
    session_.systemStallReported = session_.systemStallReported && !systemAt;
  } else if (session_.systemAudio.stream.running &&
             !std::exchange(session_.systemStallReported, true)) {
    writer_.writeStatus(state::kCapturing, platform_.wording.noSystemSamples);
  }
}

bool CaptureService::hasDuplexPlayer() {
  mainThread_.assertCurrent();
  return session_.microphone.duplexPlayer != nullptr;
}

bool CaptureService::hasMicrophoneStream() const {
  mainThread_.assertCurrent();
  return session_.microphone.stream != nullptr;
}

bool CaptureService::observesDeviceChanges() const {
  mainThread_.assertCurrent();
  return session_.microphone.deviceChangeObservation != nullptr;
}

bool CaptureService::hasSystemStream() const {
  mainThread_.assertCurrent();
  return session_.systemAudio.stream.stream != nullptr;
}

bool CaptureService::isPickerRegistered() const {
  mainThread_.assertCurrent();
  return session_.systemAudio.pickerRegistered;
}

void CaptureService::playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                                      std::int64_t packet) {
  mainThread_.assertCurrent();
  if (session_.microphone.duplexPlayer) {
    session_.microphone.duplexPlayer->play(pcm, rate, response, packet);
  }
}

void CaptureService::stopDuplexResponse(std::int64_t response) {
  mainThread_.assertCurrent();
  if (session_.microphone.duplexPlayer) {
    session_.microphone.duplexPlayer->stop(response);
    return;
  }
  if (!session_.duplex || !isActive()) {
    return;
  }
  // Response ids belong to the capture from its start: the stop holds for the player to come.
  const std::int64_t start_ns = platform_.clock.nowNanoseconds();
  DuplexPlayer::Responses& known = session_.responsesBeforePlayer;
  known.latest = std::max(known.latest, response);
  known.latestStopped = std::max(known.latestStopped, response);
  const std::int64_t end_ns = platform_.clock.nowNanoseconds();
  writer_.writeDuplex("stopped", response, std::nullopt,
                      static_cast<double>(end_ns - start_ns) / 1000000.0);
}

void CaptureService::writeBareStatus(const char* state) {
  writer_.enqueue({{"type", std::string("status")}, {"state", std::string(state)}}, false);
}

void CaptureService::failCapture(const std::string& message) {
  writer_.writeStatus(state::kError, message);
  stop(/*reportStatus=*/false, std::nullopt);
}

}  // namespace nimbel
