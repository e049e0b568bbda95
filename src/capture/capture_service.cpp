#include "capture/capture_service.h"

#include <algorithm>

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
}

void CaptureService::setSystemAudioStream(std::uint64_t stream) {
  MutexLock lock(stateLock_);
  shared_.systemAudioStream = stream;
}

bool CaptureService::hasDuplexPlayer() {
  mainThread_.assertCurrent();
  return session_.microphone.duplexPlayer != nullptr;
}

bool CaptureService::hasMicrophoneEngine() const {
  mainThread_.assertCurrent();
  return session_.microphone.engine != nullptr;
}

bool CaptureService::observesConfigurationChanges() const {
  mainThread_.assertCurrent();
  return session_.microphone.configurationObserver != nullptr;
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
