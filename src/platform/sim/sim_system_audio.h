#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/content_picker.h"
#include "platform/main_queue.h"

namespace nimbel {

// A picker whose answers the test (or the scenario) gives: select(), cancel() and
// failToStart() call every observer on the calling thread, as a platform thread would.
class SimContentPicker final : public ContentPicker {
 public:
  // Main thread.
  void addObserver(std::weak_ptr<ContentPickerObserver> observer) override;
  void removeObserver(const ContentPickerObserver* observer) override;
  void setActive(bool active) override;
  void present() override;
  bool showsPicker() const override { return !showsNothing; }
  void describeRequest(const Request& request) override { lastRequest = request; }

  // Any thread.
  void select(std::shared_ptr<ContentFilter> filter = std::make_shared<ContentFilter>());
  void cancel();
  void failToStart(const std::string& description);

  // Called after each present(), on the main thread; the scenario answers from here.
  std::function<void()> onPresent;
  // Main thread. A picker that shows nothing (as without a display), and what it was told last.
  bool showsNothing = false;
  Request lastRequest;

  int presentCount() const;
  bool isActive() const;
  std::size_t observerCount() const;

 private:
  std::vector<std::shared_ptr<ContentPickerObserver>> liveObservers() const;

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ContentPickerObserver>> observers_;
  bool active_ = false;
  int presentCount_ = 0;
};

// The memory of one sample buffer, owned until it has been delivered; the output sees it as a
// plain view. An unreadable buffer's view carries no samples, as a platform buffer whose
// samples cannot be had.
class SimSampleBuffer {
 public:
  SimSampleBuffer(const AudioFormat& format, std::uint32_t frameCount,
                  std::vector<std::vector<std::byte>> planes);
  static std::unique_ptr<SimSampleBuffer> unreadable(const AudioFormat& format,
                                                     std::uint32_t frameCount);
  // A float32 mono-or-more sine of `frames` frames starting at `firstFrame`.
  static std::unique_ptr<SimSampleBuffer> sine(const AudioFormat& format, std::uint32_t frames,
                                               double frequency_hz, double amplitude,
                                               std::int64_t firstFrame = 0);

  // When its first sample was captured, on the simulated host clock.
  void setCaptureHostTime(std::uint64_t hostTime) { captureHostTime_ = hostTime; }
  // Valid while this buffer lives.
  SampleBuffer view();

 private:
  AudioFormat format_;
  std::uint32_t frameCount_;
  std::vector<std::vector<std::byte>> planes_;
  bool readable_ = true;
  std::optional<std::uint64_t> captureHostTime_;
};

// The failure the simulated platform reports with `words`: it speaks the macOS product's words,
// where a refused permission reads "declined TCC" or "user declined" (in any case); those are
// denials, everything else is another failure.
PlatformFailure simStreamFailure(const std::string& words);

// A stream that delivers what it is handed. Start and stop answer on the main queue.
class SimCaptureStream final : public CaptureStream {
 public:
  SimCaptureStream(MainQueue& mainQueue, StreamConfiguration configuration,
                   std::weak_ptr<CaptureStreamDelegate> delegate);

  // Main thread.
  void addOutput(std::weak_ptr<CaptureStreamOutput> output, SerialQueue& sampleQueue) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

  // Failures to play, each with the platform's words; set before the call they affect.
  std::optional<std::string> addOutputError;
  std::optional<std::string> startError;
  std::optional<std::string> stopError;
  // The kind every failure of this stream reports, in place of the one its words make.
  std::optional<PlatformFailure::Kind> failureKind;

  // Any thread. Hands `buffer` to the output on its queue if the stream runs; returns whether
  // it did.
  bool deliver(std::unique_ptr<SimSampleBuffer> buffer);
  // Any thread. Hands `buffer` to the output on its queue even if the stream does not run, as
  // a buffer already in flight at a stop would arrive.
  void deliverInFlight(std::unique_ptr<SimSampleBuffer> buffer);
  // Any thread. The stream stops on its own and tells its delegate.
  void stopWithError(const std::string& description);

  bool isRunning() const;
  // The failure this stream reports with `words`.
  PlatformFailure failure(const std::string& words) const;
  const StreamConfiguration& configuration() const { return configuration_; }
  int startCount() const { return startCount_; }
  int stopCount() const { return stopCount_; }

 private:
  MainQueue& mainQueue_;
  const StreamConfiguration configuration_;
  std::weak_ptr<CaptureStreamDelegate> delegate_;
  mutable std::mutex mutex_;
  std::weak_ptr<CaptureStreamOutput> output_;
  SerialQueue* sampleQueue_ = nullptr;
  bool running_ = false;
  int startCount_ = 0;
  int stopCount_ = 0;
};

class SimCaptureStreamFactory final : public CaptureStreamFactory {
 public:
  explicit SimCaptureStreamFactory(MainQueue& mainQueue) : mainQueue_(mainQueue) {}
  std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<ContentFilter> filter,
                                            const StreamConfiguration& configuration,
                                            std::weak_ptr<CaptureStreamDelegate> delegate) override;

  // Prepares each new stream (failures) before the service sees it. Main thread.
  std::function<void(SimCaptureStream&)> configure;
  std::shared_ptr<SimCaptureStream> latest() const;
  std::vector<std::shared_ptr<SimCaptureStream>> streams() const;

 private:
  MainQueue& mainQueue_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimCaptureStream>> streams_;
};

}  // namespace nimbel
