#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/pulse/pulse_capture_stream.h"

namespace nimbel::pulse {

// A record stream of the chosen monitor in the configured rate and the monitor's own channels
// (the server resamples; the process averages the channels). Sample buffers are copied once out of
// the server's memory and handed to the sample queue; start and stop completions and the delegate's
// stop run on the loop thread or, for answers known at once, on the main queue. Nothing waits for
// the server: the stream opens once the connection is ready, and a server that fails or freezes
// fails the pending start.
class PulseMonitorStream final : public PulseCaptureStream,
                                 public std::enable_shared_from_this<PulseMonitorStream> {
 public:
  PulseMonitorStream(PulseConnection& connection, MainQueue& mainQueue, std::string monitorSource,
                     const StreamConfiguration& configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate);
  ~PulseMonitorStream() override;

  // Main thread.
  void startCapture(Completion completion) override;

 private:
  // Loop thread, lock held. Opens the stream for a pending start on the ready `context`, or
  // answers the start with `error` when there is none.
  void open(pa_context* context, std::string error);
  static void onState(pa_stream* stream, void* self);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
  // Loop thread, lock held, once the stream is ready: takes the channels the server granted.
  void adoptServerChannels(pa_stream* stream);
  void close() override;

  const std::string monitorSource_;

  // Guarded by the loop's lock.
  pa_stream* stream_ = nullptr;
  pa_sample_spec spec_{};
  RecordTimeLine timeLine_;
  bool running_ = false;
};

}  // namespace nimbel::pulse
