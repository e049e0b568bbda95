#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/content_picker.h"
#include "platform/main_queue.h"
#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

// What the picker chose: the monitor of the sink that was the default then, i.e. everything
// the machine played through it.
class PulseContentFilter final : public ContentFilter {
 public:
  explicit PulseContentFilter(std::string monitorSource)
      : monitorSource(std::move(monitorSource)) {}
  const std::string monitorSource;
};

// There is no picker to show: present() selects the default sink's monitor, once the server has
// said which sink that is. Its answer reaches the observers from the main queue, after the call
// and without waiting on the server; none comes once setActive(false) was called.
class PulseContentPicker final : public ContentPicker {
 public:
  PulseContentPicker(PulseConnection& connection, MainQueue& mainQueue)
      : connection_(connection), mainQueue_(mainQueue) {}

  // Main thread.
  void addObserver(std::weak_ptr<ContentPickerObserver> observer) override;
  void removeObserver(const ContentPickerObserver* observer) override;
  void setActive(bool active) override;
  // Answers only while active; a server that cannot be reached answers a start failure with
  // its own words.
  void present() override;

 private:
  std::vector<std::shared_ptr<ContentPickerObserver>> liveObservers();

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ContentPickerObserver>> observers_;
  bool active_ = false;
};

// A record stream of the chosen monitor in the configured rate and channels (the server
// converts). Sample buffers are copied once out of the server's memory and handed to the
// sample queue; start and stop completions and the delegate's stop run on the loop thread or,
// for answers known at once, on the main queue. Nothing waits for the server: the stream opens
// once the connection is ready, and a server that fails or freezes fails the pending start.
class PulseCaptureStream final : public CaptureStream,
                                 public std::enable_shared_from_this<PulseCaptureStream> {
 public:
  PulseCaptureStream(PulseConnection& connection, MainQueue& mainQueue, std::string monitorSource,
                     const StreamConfiguration& configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate);
  ~PulseCaptureStream() override;

  // Main thread.
  void addOutput(std::weak_ptr<CaptureStreamOutput> output, StreamOutputType type,
                 SerialQueue& sampleQueue) override;
  void startCapture(Completion completion) override;
  void stopCapture(Completion completion) override;

 private:
  // Loop thread, lock held. Opens the stream for a pending start on the ready `context`, or
  // answers the start with `error` when there is none.
  void open(pa_context* context, std::string error);
  static void onState(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  void closeStream();

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  const std::string monitorSource_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<CaptureStreamDelegate> delegate_;

  // Guarded by the loop's lock.
  std::weak_ptr<CaptureStreamOutput> output_;
  SerialQueue* sampleQueue_ = nullptr;
  std::optional<AudioFormat> format_;
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  Completion pendingStart_;
  bool running_ = false;
  // Cleared by a stop, so that buffers still queued are not delivered after it.
  std::shared_ptr<std::atomic<bool>> delivering_;
};

class PulseCaptureStreamFactory final : public CaptureStreamFactory {
 public:
  PulseCaptureStreamFactory(PulseConnection& connection, MainQueue& mainQueue)
      : connection_(connection), mainQueue_(mainQueue) {}
  // Main thread. A filter from another platform records the default sink's monitor.
  std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<ContentFilter> filter,
                                            const StreamConfiguration& configuration,
                                            std::weak_ptr<CaptureStreamDelegate> delegate) override;

 private:
  PulseConnection& connection_;
  MainQueue& mainQueue_;
};

// Bringing a headless process to the front means nothing here.
class PulseApplication final : public Application {
 public:
  void activate() override {}
};

}  // namespace nimbel::pulse
