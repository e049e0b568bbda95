// The simulated platform of nimbel-capture-sim: scripted permission and engines whose
// microphone plays a signal in real time, all as the scenario in NIMBEL_SIM_SCENARIO says
// (sim_scenario.h lays it out).

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/capture_platform.h"
#include "platform/platform_runtime.h"
#include "platform/real_serial_queue.h"
#include "platform/sim/sim_audio_engine.h"
#include "platform/sim/sim_capture_devices.h"
#include "platform/sim/sim_scenario.h"
#include "platform/sim/sim_signal_source.h"
#include "platform/sim/sim_system_audio.h"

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
        engines_(mainQueue, clock, completions),
        signal_(signal) {
    engines_.configure = [this](SimAudioEngine& engine) {
      // Called before the engine joins the list, so the list's size is its index.
      const SimEngineProfile& profile = scenario_.engineProfile(engines_.engines().size());
      engine.simInputNode().setOutputFormat(profile.microphoneFormat);
      engine.simInputNode().setVoiceProcessingOutcome(profile.voiceProcessing,
                                                      profile.voiceProcessingError);
      engine.setStartError(profile.engineStartError);
    };
  }

  std::shared_ptr<AudioEngine> makeEngine() override {
    auto engine = engines_.makeEngine();
    const std::shared_ptr<SimAudioEngine> made = engines_.latest();
    const SimEngineProfile& profile = scenario_.engineProfile(engines_.engines().size() - 1);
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
        streams_(mainQueue_),
        platform_{.mainQueue = mainQueue_,
                  .clock = clock_,
                  .hostClock = hostClock_,
                  .microphonePermission = permission_,
                  .audioEngines = engines_,
                  .environment = environment_,
                  .contentPicker = picker_,
                  .application = application_,
                  .captureStreams = streams_} {
    permission_.setAutomaticAnswer(scenario_.permissionGranted, scenario_.permissionDelay);
  }

  const CapturePlatform& capturePlatform() override { return platform_; }

 private:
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
  // The scenario does not script system audio yet: the picker stays open without an answer.
  SimContentPicker picker_;
  SimApplication application_;
  SimCaptureStreamFactory streams_;
  CapturePlatform platform_;
};

}  // namespace

std::unique_ptr<PlatformRuntime> makePlatformRuntime(MainQueue& mainQueue, const Clock& clock) {
  return std::make_unique<SimPlatformRuntime>(mainQueue, clock,
                                              loadSimScenario(RealProcessEnvironment()));
}

}  // namespace nimbel
