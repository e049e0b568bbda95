/*
 * Declares the factory that makes a capture stream from a content filter, handing each stream the
 * connection and the main queue it was built with.
 */
#pragma once

#include <memory>

#include "platform/capture_stream.h"
#include "platform/main_queue.h"
#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

class PulseCaptureStreamFactory final : public CaptureStreamFactory {
 public:
  PulseCaptureStreamFactory(PulseConnection& connection, MainQueue& mainQueue)
      : connection_(connection), mainQueue_(mainQueue) {}
  // Main thread. A filter from another platform records all system audio.
  std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<ContentFilter> filter,
                                            const StreamConfiguration& configuration,
                                            std::weak_ptr<CaptureStreamDelegate> delegate) override;

 private:
  // Held by reference, so the connection and the queue must outlive the factory.
  PulseConnection& connection_;
  MainQueue& mainQueue_;
};

}  // namespace nimbel::pulse
