// The Linux platform: everything the capture service calls, on one connection to the sound
// server (PulseAudio, or PipeWire's pulse server).

#include <memory>

#include "platform/capture_platform.h"
#include "platform/platform_runtime.h"
#include "platform/posix/process_environment.h"
#include "platform/pulse/monotonic_host_clock.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_content_picker.h"
#include "platform/pulse/pulse_microphone.h"
#include "platform/pulse/pulse_system_audio_source.h"
#include "platform/pulse/pulse_wording.h"

namespace nimbel {
namespace {

class PulsePlatformRuntime final : public PlatformRuntime {
 public:
  PulsePlatformRuntime(MainQueue& mainQueue, const Clock& clock)
      : permission_(connection_, mainQueue),
        engines_(connection_, mainQueue),
        picker_(connection_, mainQueue, environment_),
        streams_(connection_, mainQueue),
        platform_{mainQueue,    clock,   hostClock_, permission_,         engines_,
                  environment_, picker_, streams_,   pulse::kLinuxWording} {}

  const CapturePlatform& capturePlatform() override { return platform_; }

 private:
  pulse::PulseConnection connection_;  // first made, last gone: everything else uses it
  pulse::MonotonicHostClock hostClock_;
  pulse::PulseMicrophonePermission permission_;
  pulse::PulseAudioEngineFactory engines_;
  RealProcessEnvironment environment_;
  pulse::PulseContentPicker picker_;
  pulse::PulseCaptureStreamFactory streams_;
  CapturePlatform platform_;
};

}  // namespace

std::unique_ptr<PlatformRuntime> makePlatformRuntime(MainQueue& mainQueue, const Clock& clock) {
  return std::make_unique<PulsePlatformRuntime>(mainQueue, clock);
}

}  // namespace nimbel
