// The simulated platform of nimbel-capture-sim: scripted permission and engines whose
// microphone plays a signal in real time, a picker that answers and capture streams that play
// system audio, all as the scenario in NIMBEL_SIM_SCENARIO says (sim_scenario.h lays it out).

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/capture_platform.h"
#include "platform/platform_runtime.h"
#include "platform/posix/process_environment.h"
#include "platform/posix/real_serial_queue.h"
#include "platform/sim/sim_audio_engine.h"
#include "platform/sim/sim_capture_devices.h"
#include "platform/sim/sim_scenario.h"
#include "platform/sim/sim_signal_source.h"
#include "platform/sim/sim_system_audio.h"
#include "platform/sim/sim_system_signal.h"

namespace nimbel {

namespace {

// A clock that runs `scale` times as fast as `base`, from the moment it is made. Any thread.
class ScaledClock final : public Clock {
 public:
  ScaledClock(const Clock& base, double scale)
      : base_(base), scale_(scale), origin_ns_(base.nowNanoseconds()) {}
  std::int64_t nowNanoseconds() const override {
    const auto elapsed_ns = static_cast<double>(base_.nowNanoseconds() - origin_ns_);
    return origin_ns_ + std::llround(elapsed_ns * scale_);
  }

 private:
  const Clock& base_;
  const double scale_;
  const std::int64_t origin_ns_;
};

// The main queue with its delays shrunk by `scale`, to match a ScaledClock. Any thread.
class ScaledMainQueue final : public MainQueue {
 public:
  ScaledMainQueue(MainQueue& base, double scale) : base_(base), scale_(scale) {}
  void post(Task task) override { base_.post(std::move(task)); }
  void postAfter(std::chrono::nanoseconds delay, Task task) override {
    const auto scaled = std::llround(static_cast<double>(delay.count()) / scale_);
    base_.postAfter(std::chrono::nanoseconds(scaled), std::move(task));
  }

 private:
  MainQueue& base_;
  const double scale_;
};

// Makes engines as the scenario describes them, each fed by the signal source from the moment
// it is made, with its configuration changes scheduled. Main thread.
class ScenarioEngineFactory final : public AudioEngineFactory {
 public:
  ScenarioEngineFactory(const SimScenario& scenario, MainQueue& mainQueue, const Clock& clock,
                        SerialQueue& completions, SimSignalSource& signal)
      : scenario_(scenario),
        mainQueue_(mainQueue),
        // A process restarts captures and plays speech for as long as its host runs it: keep
        // nothing that only tests look at.
        engines_(mainQueue, clock, completions, SimAudioEngineFactory::History::kKeepLatest),
        signal_(signal) {
    engines_.configure = [this](SimAudioEngine& engine) {
      // Called before the engine is counted, so the count is its index.
      const SimEngineProfile& profile = scenario_.engineProfile(engines_.madeCount());
      engine.simInputNode().setOutputFormat(profile.microphoneFormat);
      engine.simInputNode().setVoiceProcessingOutcome(profile.voiceProcessing,
                                                      profile.voiceProcessingError);
      engine.setStartError(profile.engineStartError);
    };
  }

  std::shared_ptr<AudioEngine> makeEngine() override {
    auto engine = engines_.makeEngine();
    const std::shared_ptr<SimAudioEngine> made = engines_.latest();
    const SimEngineProfile& profile = scenario_.engineProfile(engines_.madeCount() - 1);
    signal_.follow(made, profile.signal, profile.deliversBuffers);
    for (const auto at : profile.configurationChangesAt) {
      mainQueue_.postAfter(at, [weak = std::weak_ptr<SimAudioEngine>(made)] {
        if (const auto engine = weak.lock())
          engine->changeConfiguration();
      });
    }
    return engine;
  }

 private:
  const SimScenario& scenario_;
  MainQueue& mainQueue_;
  SimAudioEngineFactory engines_;
  SimSignalSource& signal_;
};

// A simulated stream with the scenario's failures, fed by the system signal while it runs.
// Main thread, as the service calls it.
class ScenarioCaptureStream final : public CaptureStream {
 public:
  ScenarioCaptureStream(std::shared_ptr<SimCaptureStream> stream,
                        const SimSystemStreamProfile& profile, MainQueue& mainQueue,
                        SerialQueue& callbacks, SimSystemSignal& signal)
      : stream_(std::move(stream)),
        profile_(profile),
        mainQueue_(mainQueue),
        callbacks_(callbacks),
        signal_(signal) {
    stream_->addOutputError = profile_.addOutputError;
    stream_->stopError = profile_.stopError;
  }

  void addOutput(std::weak_ptr<CaptureStreamOutput> output, SerialQueue& sampleQueue) override {
    stream_->addOutput(std::move(output), sampleQueue);
  }

  void startCapture(Completion completion) override {
    const bool first = stream_->startCount() == 0;
    stream_->startError = first ? profile_.startError : profile_.resumeError;
    stream_->startCapture(std::move(completion));
    if (!stream_->isRunning())
      return;
    if (profile_.deliversBuffers)
      signal_.follow(stream_);
    if (first && profile_.stopWithErrorAt) {
      mainQueue_.postAfter(
          *profile_.stopWithErrorAt, [weak = std::weak_ptr(stream_), callbacks = &callbacks_,
                                      description = profile_.stopWithError] {
            const auto stream = weak.lock();
            if (stream && stream->isRunning()) {
              // The platform tells the delegate on a thread of its own.
              callbacks->async([stream, description] { stream->stopWithError(description); });
            }
          });
    }
  }

  void stopCapture(Completion completion) override { stream_->stopCapture(std::move(completion)); }

 private:
  const std::shared_ptr<SimCaptureStream> stream_;
  const SimSystemStreamProfile& profile_;
  MainQueue& mainQueue_;
  SerialQueue& callbacks_;
  SimSystemSignal& signal_;
};

// Makes the scenario's streams. Main thread.
class ScenarioCaptureStreamFactory final : public CaptureStreamFactory {
 public:
  ScenarioCaptureStreamFactory(const SimSystemStreamProfile& profile, MainQueue& mainQueue,
                               SerialQueue& callbacks, SimSystemSignal& signal)
      : profile_(profile), mainQueue_(mainQueue), callbacks_(callbacks), signal_(signal) {}

  std::shared_ptr<CaptureStream> makeStream(
      std::shared_ptr<ContentFilter>, const StreamConfiguration& configuration,
      std::weak_ptr<CaptureStreamDelegate> delegate) override {
    auto stream =
        std::make_shared<SimCaptureStream>(mainQueue_, configuration, std::move(delegate));
    return std::make_shared<ScenarioCaptureStream>(std::move(stream), profile_, mainQueue_,
                                                   callbacks_, signal_);
  }

 private:
  const SimSystemStreamProfile& profile_;
  MainQueue& mainQueue_;
  SerialQueue& callbacks_;
  SimSystemSignal& signal_;
};

class SimPlatformRuntime final : public PlatformRuntime {
 public:
  // Main thread.
  SimPlatformRuntime(MainQueue& mainQueue, const Clock& clock, SimScenario scenario)
      : scenario_(std::move(scenario)),
        scaledClock_(clock, scenario_.timeScale),
        scaledQueue_(mainQueue, scenario_.timeScale),
        clock_(scenario_.timeScale == 1.0 ? clock : scaledClock_),
        mainQueue_(scenario_.timeScale == 1.0 ? mainQueue : scaledQueue_),
        hostClock_(clock_),
        permission_(mainQueue_),
        completions_("nimbel.sim.player-completions"),
        engines_(scenario_, mainQueue_, clock_, completions_, signal_),
        signal_(clock_, scenario_.timeScale),
        systemSignal_(scenario_.systemStream.format, scenario_.systemStream.signal,
                      scenario_.systemStream.withoutFormatDescription, scenario_.timeScale),
        callbacks_("nimbel.sim.platform-callbacks"),
        streams_(scenario_.systemStream, mainQueue_, callbacks_, systemSignal_),
        platform_{.mainQueue = mainQueue_,
                  .clock = clock_,
                  .hostClock = hostClock_,
                  .microphonePermission = permission_,
                  .audioEngines = engines_,
                  .environment = environment_,
                  .contentPicker = picker_,
                  .captureStreams = streams_,
                  .wording = kMacOSWording} {
    permission_.setAutomaticAnswer(scenario_.permissionGranted, scenario_.permissionDelay);
    picker_.onPresent = [this] { answerPresent(); };
  }

  const CapturePlatform& capturePlatform() override { return platform_; }

 private:
  // Main thread, right after a present(): the scenario's answer after its delay, given on a
  // platform thread.
  void answerPresent() {
    const SimPickerAnswer answer =
        scenario_.pickerAnswer(static_cast<std::size_t>(picker_.presentCount() - 1));
    if (answer.kind == SimPickerAnswer::Kind::kNone)
      return;
    mainQueue_.postAfter(answer.delay, [this, answer] {
      callbacks_.async([this, answer] {
        switch (answer.kind) {
          case SimPickerAnswer::Kind::kSelect:
            picker_.select();
            break;
          case SimPickerAnswer::Kind::kCancel:
            picker_.cancel();
            break;
          case SimPickerAnswer::Kind::kFail:
            picker_.failToStart(answer.error);
            break;
          case SimPickerAnswer::Kind::kNone:
            break;
        }
      });
    });
  }

  const SimScenario scenario_;
  ScaledClock scaledClock_;
  ScaledMainQueue scaledQueue_;
  const Clock& clock_;
  MainQueue& mainQueue_;
  SimHostClock hostClock_;
  RealProcessEnvironment environment_;
  SimMicrophonePermission permission_;
  RealSerialQueue completions_;  // stands in for the platform thread of player completions
  // The engines go before their completion queue, and the signal source before the engines it
  // feeds; engines_ only uses its reference to signal_ once makeEngine() runs.
  ScenarioEngineFactory engines_;
  SimSignalSource signal_;
  SimContentPicker picker_;
  SimSystemSignal systemSignal_;
  // Stands in for the platform threads of picker answers and stream stops; destroyed (its
  // tasks run) before the picker and the signal they use.
  RealSerialQueue callbacks_;
  ScenarioCaptureStreamFactory streams_;
  CapturePlatform platform_;
};

}  // namespace

std::unique_ptr<PlatformRuntime> makePlatformRuntime(MainQueue& mainQueue, const Clock& clock) {
  return std::make_unique<SimPlatformRuntime>(mainQueue, clock,
                                              loadSimScenario(RealProcessEnvironment()));
}

}  // namespace nimbel
