#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_engine.h"
#include "platform/audio_input_node.h"
#include "platform/capture_stream.h"
#include "platform/content_picker.h"
#include "platform/main_queue.h"
#include "platform/platform_wording.h"

namespace nimbel {

// The user's permission to record the microphone.
class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  // Main thread. Asks for access (the platform may ask the user first, so the answer can take
  // long). `completion` runs exactly once, on any thread, never inside this call.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;
};

// Makes the audio engines that record the microphone; one per microphone start.
class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;
  // Main thread. A new engine, configured for the default devices and not yet started.
  virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
};

// The process environment. Any thread.
class ProcessEnvironment {
 public:
  virtual ~ProcessEnvironment() = default;
  virtual std::optional<std::string> value(std::string_view name) const = 0;
};

// Everything the capture service calls on the platform. Each reference must outlive the
// service and every callback it has handed out.
struct CapturePlatform {
  MainQueue& mainQueue;
  const Clock& clock;          // monotonic; times voice-stop
  const HostClock& hostClock;  // what tap buffer times count in
  MicrophonePermission& microphonePermission;
  AudioEngineFactory& audioEngines;
  const ProcessEnvironment& environment;
  ContentPicker& contentPicker;
  CaptureStreamFactory& captureStreams;
  // The texts that name this platform's own places.
  const PlatformWording& wording = kMacOSWording;
};

}  // namespace nimbel
