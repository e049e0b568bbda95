/*
 * Stands in for the platform's content picker and system audio capture, with outcomes set by the
 * caller instead of a device. A picker answer goes to the observers directly on the calling
 * thread, while a stream's start and stop post their completions to the main queue. Sample buffers
 * go from the stream to its output on the queue given with that output, so an output has to be
 * added before a delivery can reach anything. Mutexes guard the shared state and are released
 * before observers, delegates or hooks are called, which lets those call back in.
 */
#include "platform/sim/sim_system_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace nimbel {

void SimContentPicker::addObserver(std::weak_ptr<ContentPickerObserver> observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void SimContentPicker::removeObserver(const ContentPickerObserver* observer) {
  std::lock_guard lock(mutex_);
  // Expired entries go too, so the list sheds observers that were destroyed without being removed.
  std::erase_if(observers_, [observer](const auto& weak) {
    auto live = weak.lock();
    return !live || live.get() == observer;
  });
}

void SimContentPicker::setActive(bool active) {
  std::lock_guard lock(mutex_);
  // Only recorded here: select(), cancel() and failToStart() reach the observers whether or not
  // the picker is active.
  active_ = active;
}

void SimContentPicker::present() {
  {
    std::lock_guard lock(mutex_);
    ++presentCount_;
  }
  // Called after the lock is released, because an answer given from the hook, such as select(),
  // takes the same non-recursive mutex.
  if (onPresent)
    onPresent();
}

// Takes strong references under the lock so that the callers can notify without it. Observers may
// then add or remove themselves during a callback, but one removed after this snapshot is still
// called.
std::vector<std::shared_ptr<ContentPickerObserver>> SimContentPicker::liveObservers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ContentPickerObserver>> live;
  for (const auto& weak : observers_) {
    if (auto observer = weak.lock())
      live.push_back(std::move(observer));
  }
  return live;
}

void SimContentPicker::select(std::shared_ptr<ContentFilter> filter) {
  for (const auto& observer : liveObservers())
    observer->contentPickerDidSelect(filter);
}

void SimContentPicker::cancel() {
  for (const auto& observer : liveObservers())
    observer->contentPickerDidCancel();
}

void SimContentPicker::failToStart(const std::string& description) {
  for (const auto& observer : liveObservers())
    observer->contentPickerStartDidFail(description);
}

int SimContentPicker::presentCount() const {
  std::lock_guard lock(mutex_);
  return presentCount_;
}

bool SimContentPicker::isActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::size_t SimContentPicker::observerCount() const {
  return liveObservers().size();
}

SimSampleBuffer::SimSampleBuffer(const AudioFormat& format, std::uint32_t frameCount,
                                 std::vector<std::vector<std::byte>> planes)
    : format_(format), frameCount_(frameCount), planes_(std::move(planes)) {}

std::unique_ptr<SimSampleBuffer> SimSampleBuffer::unreadable(const AudioFormat& format,
                                                             std::uint32_t frameCount) {
  // Has no planes but keeps its format and frame count, so a receiver still learns how much audio
  // it could not read.
  auto buffer =
      std::make_unique<SimSampleBuffer>(format, frameCount, std::vector<std::vector<std::byte>>{});
  buffer->readable_ = false;
  return buffer;
}

SampleBuffer SimSampleBuffer::view() {
  SampleBuffer view{format_, frameCount_, {}, captureHostTime_};
  if (readable_) {
    for (auto& plane : planes_)
      view.planes.push_back(plane.data());
  }
  return view;
}

// The phase comes from the absolute frame number, so buffers join without a jump when each starts
// where the last ended: after 480 frames from 0, pass 480 as `firstFrame`. The format must be
// float32, since four bytes are written per sample whatever it says.
std::unique_ptr<SimSampleBuffer> SimSampleBuffer::sine(const AudioFormat& format,
                                                       std::uint32_t frames, double frequency_hz,
                                                       double amplitude, std::int64_t firstFrame) {
  std::vector<std::vector<std::byte>> planes(format.planeCount());
  for (auto& plane : planes) {
    plane.resize(static_cast<std::size_t>(frames) * format.bytesPerFramePerPlane());
  }
  for (std::int64_t frame = 0; frame < std::int64_t{frames}; ++frame) {
    const auto value = static_cast<float>(
        amplitude * std::sin(2 * M_PI * frequency_hz * static_cast<double>(firstFrame + frame) /
                             format.sampleRateHz));
    for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
      const std::size_t plane = format.interleaved ? 0 : channel;
      // Interleaved samples share plane 0: in stereo, frame 3 of channel 1 has index 3 * 2 + 1 =
      // 7, at byte 28.
      const std::size_t index =
          format.interleaved ? static_cast<std::size_t>(frame) * format.channelCount + channel
                             : static_cast<std::size_t>(frame);
      std::memcpy(planes[plane].data() + index * sizeof(float), &value, sizeof(float));
    }
  }
  return std::make_unique<SimSampleBuffer>(format, frames, std::move(planes));
}

SimCaptureStream::SimCaptureStream(MainQueue& mainQueue, StreamConfiguration configuration,
                                   std::weak_ptr<CaptureStreamDelegate> delegate)
    : mainQueue_(mainQueue), configuration_(configuration), delegate_(std::move(delegate)) {}

PlatformFailure simStreamFailure(const std::string& words) {
  const auto contains = [&words](std::string_view marker) {
    // Taking an unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char can hold in non-ASCII text.
    const auto lower = [](unsigned char c) { return std::tolower(c); };
    return std::search(words.begin(), words.end(), marker.begin(), marker.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != words.end();
  };
  const bool denied = contains("declined TCC") || contains("user declined");
  return {denied ? PlatformFailure::Kind::kDenied : PlatformFailure::Kind::kOther, words};
}

void SimCaptureStream::addOutput(std::weak_ptr<CaptureStreamOutput> output,
                                 SerialQueue& sampleQueue) {
  // Thrown before anything is stored, so a failed call leaves an earlier output in place.
  if (addOutputError)
    throw PlatformError(failure(*addOutputError));
  std::lock_guard lock(mutex_);
  // There is one output: a second call replaces the first. The queue is kept as a bare pointer and
  // must outlive the deliveries made through it.
  output_ = std::move(output);
  sampleQueue_ = &sampleQueue;
}

void SimCaptureStream::startCapture(Completion completion) {
  std::optional<std::string> error = startError;
  {
    std::lock_guard lock(mutex_);
    ++startCount_;
    // Running begins here, not in the completion, so deliver() can succeed before the caller has
    // heard of the start.
    if (!error)
      running_ = true;
  }
  mainQueue_.post(
      [completion = std::move(completion),
       failed = error ? std::optional(failure(*error)) : std::nullopt] { completion(failed); });
}

void SimCaptureStream::stopCapture(Completion completion) {
  std::optional<std::string> error = stopError;
  {
    std::lock_guard lock(mutex_);
    ++stopCount_;
    // A failed stop leaves the stream running, and deliver() goes on accepting buffers.
    if (!error)
      running_ = false;
  }
  mainQueue_.post(
      [completion = std::move(completion),
       failed = error ? std::optional(failure(*error)) : std::nullopt] { completion(failed); });
}

bool SimCaptureStream::deliver(std::unique_ptr<SimSampleBuffer> buffer) {
  // The lock is not held between this check and the hand-over, so a stop in between lets the
  // buffer through like one in flight.
  if (!isRunning())
    return false;
  deliverInFlight(std::move(buffer));
  return true;
}

void SimCaptureStream::deliverInFlight(std::unique_ptr<SimSampleBuffer> buffer) {
  std::weak_ptr<CaptureStreamOutput> output;
  SerialQueue* queue;
  {
    std::lock_guard lock(mutex_);
    output = output_;
    queue = sampleQueue_;
  }
  // Without an output added there is no queue, and the buffer is dropped.
  if (!queue)
    return;
  // The queued task shares ownership because the view only points into the buffer's memory, which
  // must last until the output returns.
  std::shared_ptr<SimSampleBuffer> shared(std::move(buffer));
  queue->async([output, shared] {
    if (auto receiver = output.lock())
      receiver->streamDidOutput(shared->view());
  });
}

void SimCaptureStream::stopWithError(const std::string& description) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // The delegate is told synchronously on the calling thread, unlike the completions of start and
  // stop, and already sees the stream as not running.
  if (auto delegate = delegate_.lock())
    delegate->streamDidStop(failure(description));
}

PlatformFailure SimCaptureStream::failure(const std::string& words) const {
  PlatformFailure made = simStreamFailure(words);
  if (failureKind)
    made.kind = *failureKind;
  return made;
}

bool SimCaptureStream::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::shared_ptr<CaptureStream> SimCaptureStreamFactory::makeStream(
    std::shared_ptr<ContentFilter>, const StreamConfiguration& configuration,
    std::weak_ptr<CaptureStreamDelegate> delegate) {
  auto stream = std::make_shared<SimCaptureStream>(mainQueue_, configuration, std::move(delegate));
  // Runs before the stream is listed and outside the lock, so the hook may call latest() or
  // streams(), which do not yet include this one.
  if (configure)
    configure(*stream);
  std::lock_guard lock(mutex_);
  // The factory shares ownership, so streams can still be inspected after their user has let go of
  // them.
  streams_.push_back(stream);
  return stream;
}

std::shared_ptr<SimCaptureStream> SimCaptureStreamFactory::latest() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

std::vector<std::shared_ptr<SimCaptureStream>> SimCaptureStreamFactory::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

}  // namespace nimbel
