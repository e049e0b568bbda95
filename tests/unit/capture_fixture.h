#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_service.h"
#include "control/command_dispatcher.h"
#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"
#include "platform/sim/sim_capture_devices.h"
#include "platform/sim/sim_system_audio.h"
#include "status_lines.h"
#include "writer_fixture.h"

namespace nimbel::testing {

inline nlohmann::json duplexState(const std::string& state) {
  return {{"type", "duplex"}, {"state", state}};
}

// Mono at the output rate, so that conversion holds nothing back and a frame's bytes are
// exactly the buffers' samples.
inline const AudioFormat kMono16k{SampleFormat::kFloat32, 16000.0, 1, false};
// What the simulated system-audio streams deliver.
inline const AudioFormat kStreamFormat{SampleFormat::kFloat32, 48000.0, 2, false};

// A capture service on the simulated platform and the manual main queue, driven through
// command dispatch as the control reader would.
struct CaptureFixture {
  // `wording` is what the platform calls its own places.
  explicit CaptureFixture(const PlatformWording& wording = kMacOSWording)
      : platform{mainQueue,   mainQueue, hostClock, permission, microphones,
                 environment, picker,    streams,   wording} {
    microphones.configure = [this](SimMicrophoneStream& microphone) {
      microphone.setFormat(microphoneFormat);
      if (configureMicrophone)
        configureMicrophone(microphone);
    };
  }

  // Decodes and handles one control line, then runs the main queue until it is idle.
  void send(const std::string& line) {
    auto command = decodeCaptureCommand(line);
    ASSERT_TRUE(command.has_value()) << line;
    dispatcher.handle(*command);
    mainQueue.runUntilIdle();
  }
  void startCapture(const std::string& mode) {
    send(R"({"type":"start","consentConfirmed":true,"mode":")" + mode + R"("})");
  }
  // A full capture up to its picker, which opens 250 ms after the microphone starts.
  void startFullCapture() {
    send(R"({"type":"start","consentConfirmed":true})");
    mainQueue.advance(std::chrono::milliseconds(250));
  }
  // A full capture whose picker chose a source: the system stream runs.
  void startWithStream() {
    startFullCapture();
    picker.select();
    mainQueue.runUntilIdle();
  }

  // The lines written since the last call, parsed; audio frames are left out unless asked for.
  std::vector<nlohmann::json> newLines(bool withFrames = false) {
    output.queue->runAll();
    const auto all = output.output->objects();
    std::vector<nlohmann::json> fresh;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (withFrames || all[i]["type"] != "audio_frame")
        fresh.push_back(all[i]);
    }
    seen_ = all.size();
    return fresh;
  }

  // Runs the system-audio queue, then the main queue.
  void runSystemAudio() {
    systemQueue->runAll();
    mainQueue.runUntilIdle();
  }

  // The latest microphone stream made.
  SimMicrophoneStream& microphone() { return *microphones.latest(); }

  // Delivers `count` tap-sized buffers of a sine (channel 0 at `amplitude`, others at
  // `otherAmplitude`) in the tap's format; returns how many reached the tap.
  int deliver(int count, double amplitude = 0.5, double otherAmplitude = 0.5,
              AudioTime when = AudioTime{}) {
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
      const auto format = microphone().tapFormat();
      if (!format)
        return delivered;
      auto buffer = PCMBuffer::create(*format, microphone().tapBufferSize_frames());
      buffer->setFrameLength(buffer->frameCapacity());
      float* const* planes = buffer->floatChannelData();
      for (std::uint32_t frame = 0; frame < buffer->frameLength(); ++frame, ++sample_) {
        const double value = std::sin(2 * M_PI * 440.0 * sample_ / format->sampleRateHz);
        for (std::uint32_t channel = 0; channel < format->channelCount; ++channel) {
          const float sample =
              static_cast<float>(value * (channel == 0 ? amplitude : otherAmplitude));
          if (format->interleaved) {
            planes[0][frame * format->channelCount + channel] = sample;
          } else {
            planes[channel][frame] = sample;
          }
        }
      }
      if (microphone().deliver(*buffer, when))
        ++delivered;
    }
    return delivered;
  }

  // Moves the clock on by `duration` in steps of at most 250 ms, the microphone and, when asked,
  // the system stream delivering a buffer each step, as running sources do (a source whose
  // frames stop is reported).
  void advanceWithAudio(std::chrono::milliseconds duration, bool microphone = true,
                        bool system = false) {
    while (duration.count() > 0) {
      const auto step = std::min(duration, std::chrono::milliseconds(250));
      mainQueue.advance(step);
      duration -= step;
      if (microphone)
        deliver(1);
      if (system && streams.latest()) {
        const auto frames = static_cast<std::int64_t>(systemStreamFormat.sampleRateHz / 4);
        streams.latest()->deliver(SimSampleBuffer::sine(systemStreamFormat, frames, 440.0, 0.5));
        runSystemAudio();
      }
    }
  }

  ManualMainQueue mainQueue;
  ManualSerialQueue completions;
  SimHostClock hostClock{mainQueue};
  SimMicrophonePermission permission{mainQueue};
  SimMicrophoneStreamFactory microphones{mainQueue, mainQueue, completions};
  SimProcessEnvironment environment;
  SimContentPicker picker;
  SimCaptureStreamFactory streams{mainQueue};
  WriterFixture output;
  CapturePlatform platform{mainQueue,   mainQueue,   hostClock, permission,
                           microphones, environment, picker,    streams};
  // System-audio buffers wait here until the test runs them (runSystemAudio()).
  ManualSerialQueue* systemQueue = new ManualSerialQueue;
  std::shared_ptr<CaptureService> service =
      CaptureService::create(*output.writer, platform, std::unique_ptr<SerialQueue>(systemQueue));
  CommandDispatcher dispatcher{*service, *output.writer};

  AudioFormat microphoneFormat{SampleFormat::kFloat32, 48000.0, 2, false};
  // What advanceWithAudio() hands the system stream.
  AudioFormat systemStreamFormat{SampleFormat::kFloat32, 48000.0, 2, false};
  std::function<void(SimMicrophoneStream&)> configureMicrophone;

 private:
  std::size_t seen_ = 0;
  std::int64_t sample_ = 0;
};

}  // namespace nimbel::testing
