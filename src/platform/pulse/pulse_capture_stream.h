#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture_stream.h"
#include "platform/main_queue.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_stream.h"

namespace nimbel::pulse {

// What the system-audio streams of this backend share: where their audio goes, the start they
// owe, the format they deliver (interleaved float32 at the configured rate) and the hand-over
// of each buffer to the sample queue. Below the public methods everything runs with the loop's
// lock held.
class PulseCaptureStream : public CaptureStream {
 public:
  ~PulseCaptureStream() override;

  // Main thread.
  void addOutput(std::weak_ptr<CaptureStreamOutput> output, SerialQueue& sampleQueue) final;
  void stopCapture(Completion completion) final;

 protected:
  PulseCaptureStream(PulseConnection& connection, MainQueue& mainQueue,
                     const StreamConfiguration& configuration,
                     std::weak_ptr<CaptureStreamDelegate> delegate);

  // The first steps of a start: a stream that `runs` already answers at once, a start under way
  // shares its answer, and a format that cannot be made fails. True when the caller goes on to
  // open the stream: the start is owed, format_ holds `channels` at the configured rate, and
  // buffers are handed on again.
  bool beginStart(Completion& completion, bool runs, std::uint32_t channels);
  // Hands `samples`, whole frames of format_, first captured at `captured_ns` (CLOCK_MONOTONIC),
  // to the output on the sample queue; a stop before the queue gets to them drops them.
  void handOn(std::vector<std::byte> samples, std::optional<std::uint64_t> captured_ns);
  // Buffers still queued are dropped, and nothing more is handed on until the next start.
  void stopDelivering();
  // From stopCapture(): closes whatever the stream has open.
  virtual void close() = 0;

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<CaptureStreamDelegate> delegate_;
  std::optional<AudioFormat> format_;
  PendingStart pendingStart_;

 private:
  std::weak_ptr<CaptureStreamOutput> output_;
  SerialQueue* sampleQueue_ = nullptr;
  // Cleared by a stop, so that buffers still queued are not delivered after it.
  std::shared_ptr<std::atomic<bool>> delivering_;
};

}  // namespace nimbel::pulse
