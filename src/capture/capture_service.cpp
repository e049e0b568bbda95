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
  std::lock_guard lock(stateLock_);
  return active_;
}

bool CaptureService::isPaused() {
  std::lock_guard lock(stateLock_);
  return paused_;
}

CaptureService::Counters CaptureService::counters() {
  std::lock_guard lock(stateLock_);
  return Counters{microphoneBuffersReceived_, microphoneFramesEmitted_, systemAudioSamples_,
                  systemAudioConversionFailures_, systemAudioFramesEmitted_};
}

void CaptureService::playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                                      std::int64_t packet) {
  if (duplexPlayer_) {
    duplexPlayer_->play(pcm, rate, response, packet);
  }
}

void CaptureService::stopDuplexResponse(std::int64_t response) {
  if (duplexPlayer_) {
    duplexPlayer_->stop(response);
    return;
  }
  if (!duplex_ || !isActive()) {
    return;
  }
  // Response ids belong to the capture from its start: the stop holds for the player to come.
  const std::int64_t start_ns = platform_.clock.nowNanoseconds();
  DuplexPlayer::Responses& known = responsesBeforePlayer_;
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
