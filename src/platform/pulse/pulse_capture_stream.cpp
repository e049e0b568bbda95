/*
 * Carries the start, stop and delivery steps that capture streams share. beginStart() settles
 * whether a start must really be made and arms delivery, handOn() passes samples to the output on
 * the sample queue, and stopCapture() or the destructor disarms it. The loop's lock guards this
 * state, while queued blocks work from their own copies and a shared flag.
 */
#include "platform/pulse/pulse_capture_stream.h"

#include <utility>

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

PulseCaptureStream::PulseCaptureStream(PulseConnection& connection, MainQueue& mainQueue,
                                       const StreamConfiguration& configuration,
                                       std::weak_ptr<CaptureStreamDelegate> delegate)
    : connection_(connection),
      mainQueue_(mainQueue),
      configuration_(configuration),
      delegate_(std::move(delegate)) {}

PulseCaptureStream::~PulseCaptureStream() {
  // Declared before the lock, so it is destroyed after the lock is released.
  Completion pending;  // dropped unanswered, outside the lock
  Lock lock(connection_);
  stopDelivering();
  pending = pendingStart_.take();
}

void PulseCaptureStream::addOutput(std::weak_ptr<CaptureStreamOutput> output,
                                   SerialQueue& sampleQueue) {
  Lock lock(connection_);
  output_ = std::move(output);
  sampleQueue_ = &sampleQueue;
}

void PulseCaptureStream::stopCapture(Completion completion) {
  {
    Lock lock(connection_);
    close();
    stopDelivering();
    pendingStart_.answerStopped(mainQueue_);  // stopped before it started
  }
  // Answered outside the lock's scope, after any pending start has been told of the stop.
  answerOnMainQueue(mainQueue_, std::move(completion));
}

bool PulseCaptureStream::beginStart(Completion& completion, bool runs, std::uint32_t channels) {
  if (runs) {
    answerOnMainQueue(mainQueue_, std::move(completion));
    return false;
  }
  // Checked before the format is made, so a joining start leaves format_ and the delivery flag of
  // the one under way untouched.
  if (pendingStart_) {
    pendingStart_.add(std::move(completion));  // a start is under way: this one shares its answer
    return false;
  }
  format_ = AudioFormat::make(SampleFormat::kFloat32, configuration_.sampleRate_hz, channels, true);
  if (!format_) {
    answerOnMainQueue(mainQueue_, std::move(completion),
                      PlatformFailure{PlatformFailure::Kind::kOther, pa_strerror(PA_ERR_INVALID)});
    return false;
  }
  pendingStart_.add(std::move(completion));
  // A new flag for each start: blocks queued before an earlier stop keep the old one, now false,
  // and stay silent after a restart.
  delivering_ = std::make_shared<std::atomic<bool>>(true);
  return true;
}

void PulseCaptureStream::handOn(std::vector<std::byte> samples,
                                std::optional<std::uint64_t> captured_ns) {
  if (sampleQueue_ == nullptr || !delivering_ || !format_ || samples.empty()) {
    return;
  }
  // Counted before the samples are moved into the block. In mono, 1920 bytes at 4 bytes a frame
  // make 480 frames.
  const auto frames = static_cast<std::uint32_t>(samples.size() / format_->bytesPerFramePerPlane());
  sampleQueue_->async([output = output_, delivering = delivering_, format = *format_, frames,
                       captured_ns, samples = std::move(samples)]() mutable {
    // Read when the block runs, not when it is queued, so a stop also silences blocks still
    // waiting.
    if (!delivering->load()) {
      return;
    }
    if (auto receiver = output.lock()) {
      receiver->streamDidOutput(SampleBuffer{format, frames, {samples.data()}, captured_ns});
    }
  });
}

void PulseCaptureStream::stopDelivering() {
  // Null until a first start gets through beginStart().
  if (delivering_) {
    delivering_->store(false);
  }
}

}  // namespace nimbel::pulse
