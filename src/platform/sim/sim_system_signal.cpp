#include "platform/sim/sim_system_signal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace nimbel {

namespace {

std::uint32_t framesPerBuffer(double rate_hz) {
  const double seconds = std::chrono::duration<double>(SimSystemSignal::kBufferDuration).count();
  return static_cast<std::uint32_t>(std::max(1.0, std::round(rate_hz * seconds)));
}

}  // namespace

SimSystemSignal::SimSystemSignal(const Clock& clock, AudioFormat format, SimSignal signal,
                                 bool withoutFormatDescription, double timeScale)
    : clock_(clock),
      format_(format),
      signal_(std::move(signal)),
      withoutFormatDescription_(withoutFormatDescription),
      timeScale_(timeScale),
      bufferFrames_(framesPerBuffer(format.sampleRateHz)),
      thread_([this] { render(); }) {}

SimSystemSignal::~SimSystemSignal() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SimSystemSignal::follow(std::shared_ptr<SimCaptureStream> stream) {
  std::shared_ptr<SimCaptureStream> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(stream_, std::move(stream));
    ++feed_;
  }
  wake_.notify_all();
}

std::unique_ptr<SimSampleBuffer> SimSystemSignal::nextBuffer(std::uint32_t frames) {
  if (!rendered_)
    rendered_ = PCMBuffer::create(format_, frames);
  if (!rendered_ || !renderSignal(signal_, position_, frames, *rendered_))
    return nullptr;
  // The sample buffer owns its memory, as a platform's buffer would while it is handed on.
  std::vector<std::vector<std::byte>> planes(rendered_->planeCount());
  const std::size_t bytes = std::size_t{frames} * format_.bytesPerFramePerPlane();
  for (std::uint32_t p = 0; p < rendered_->planeCount(); ++p) {
    planes[p].assign(rendered_->plane(p), rendered_->plane(p) + bytes);
  }
  if (withoutFormatDescription_)
    return SimSampleBuffer::unreadable(format_, frames);
  return std::make_unique<SimSampleBuffer>(format_, frames, std::move(planes));
}

void SimSystemSignal::render() {
  const auto realOffset = [this](std::uint64_t frames) {
    const auto virtual_ns = static_cast<double>(captureOffset_ns(frames, format_.sampleRateHz));
    return std::chrono::nanoseconds(std::llround(virtual_ns / timeScale_));
  };
  std::unique_lock lock(mutex_);
  std::optional<std::uint64_t> runFeed;  // the feed the current run belongs to
  RealTime runStart;
  std::int64_t runHostStart_ns = 0;  // the same moment on the simulated host clock
  std::uint64_t runFrames = 0;       // delivered in the current run
  while (!stopping_) {
    if (!stream_) {
      runFeed.reset();
      wake_.wait(lock);
      continue;
    }
    const RealTime now = std::chrono::steady_clock::now();
    if (runFeed != feed_) {
      runFeed = feed_;
      runStart = now;
      runHostStart_ns = clock_.nowNanoseconds();
      runFrames = 0;
    }
    const RealTime due = runStart + realOffset(runFrames + bufferFrames_);
    if (now < due) {
      // Woken early by follow() or the destructor, the loop looks at everything again.
      wake_.wait_until(lock, due);
      continue;
    }
    // The lag is measured in simulated time: at a raised time scale a real-time limit would let
    // a burst of many seconds of audio through at once.
    if ((now - due) * timeScale_ > kMaxLag) {
      // Start afresh so that this buffer is the first of a run that ends now.
      runStart = now - realOffset(bufferFrames_);
      runHostStart_ns =
          clock_.nowNanoseconds() - captureOffset_ns(bufferFrames_, format_.sampleRateHz);
      runFrames = 0;
    }
    auto buffer = nextBuffer(bufferFrames_);
    if (buffer) {
      buffer->setCaptureHostTime(static_cast<std::uint64_t>(std::max<std::int64_t>(
          0, runHostStart_ns + captureOffset_ns(runFrames, format_.sampleRateHz))));
    }
    // A stream that no longer takes buffers is stopped; the next start follows it again.
    if (!buffer || !stream_->deliver(std::move(buffer))) {
      stream_.reset();
      continue;
    }
    runFrames += bufferFrames_;
    position_ += bufferFrames_;
  }
}

}  // namespace nimbel
