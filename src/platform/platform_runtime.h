#pragma once

#include <memory>

#include "platform/capture_platform.h"
#include "platform/main_queue.h"

namespace nimbel {

// What the platform this executable was built for brings to the process: the devices,
// permission and clocks behind the capture service. Built once by the process entry, before the
// service, and kept until the process ends.
class PlatformRuntime {
 public:
  virtual ~PlatformRuntime() = default;
  // Main thread. Stays valid, with everything it refers to, as long as the runtime lives.
  virtual const CapturePlatform& capturePlatform() = 0;
};

// Main thread. Defined once per platform. `mainQueue` and `clock` must outlive the runtime.
// Never fails and writes nothing: a platform that cannot reach its devices reports that through
// the capture it is asked for.
std::unique_ptr<PlatformRuntime> makePlatformRuntime(MainQueue& mainQueue, const Clock& clock);

}  // namespace nimbel
