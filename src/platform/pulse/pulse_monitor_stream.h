#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture_stream.h"
#include "platform/main_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_stream.h"

namespace nimbel::pulse {

// A record stream of the chosen monitor in the configured rate and channels (the server
// converts). Sample buffers are copied once out of the server's memory and handed to the
// sample queue; start and stop completions and the delegate's stop run on the loop thread or,
// for answers known at once, on the main queue. Nothing waits for the server: the stream opens
// once the connection is ready, and a server that fails or freezes fails the pending start.
class PulseMonitorStream final : public CaptureStream,
                                 public std::enable_shared_from_this<PulseMonitorStream> {
 public:
  PulseMonitorStream(PulseConnection& connection, MainQueue& mainQueue, std::string monitorSource,
                     const StreamConfiguration& configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate);
  ~PulseMonitorStream() override;

  // Main thread.
  void addOutput(std::weak_ptr<CaptureStreamOutput> output, SerialQueue& sampleQueue) override;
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
  PendingStart pendingStart_;
  bool running_ = false;
  // Cleared by a stop, so that buffers still queued are not delivered after it.
  std::shared_ptr<std::atomic<bool>> delivering_;
};

}  // namespace nimbel::pulse
