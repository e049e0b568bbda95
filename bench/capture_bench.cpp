// The capture path on the simulated platform, and the time a voice stop takes:
//   - BM_MicrophoneUnpaced: tap-sized buffers of a 48 kHz stereo non-interleaved float
//     microphone pushed through CaptureService's own tap (PCM16Normalizer, PCMFrameAccumulator,
//     base64, BoundedJSONWriter) to a line output that discards, as fast as they go. The writer's
//     queue runs on the same thread after each buffer, so nothing is dropped for backlog and the
//     one thread pays for everything. x_realtime is audio seconds per wall second.
//   - BM_TapToLine: the same path with the writer on its own thread, as in the process, writing
//     to /dev/null; each buffer is handed to the tap and the time until the line of the frame it
//     completed has been written is recorded (p50/p99/max in ms, over buffers that completed a
//     frame). Buffers arrive one at a time, so this is the cost added beyond the frame length.
//   - BM_VoiceStop: DuplexPlayer::stop(response) with 1, 250 and 1041 packets of 40 ms queued
//     (1041 full packets is the most the 2,000,000-byte queue holds) on a started simulated
//     engine whose completions run on a real serial queue. elapsed_* are the figures the player
//     itself reports in its "stopped" line.
//
// Usage: capture_bench [Google Benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_service.h"
#include "control/capture_command.h"
#include "control/command_dispatcher.h"
#include "duplex/duplex_player.h"
#include "platform/posix/posix_stdio.h"
#include "platform/posix/real_main_queue.h"
#include "platform/posix/real_serial_queue.h"
#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"
#include "platform/sim/sim_capture_devices.h"
#include "platform/sim/sim_system_audio.h"

namespace nimbel::bench {
namespace {

std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the lines it is given and when the last one was written; writes them to `fd` when
// one is given, otherwise drops them.
class CountingLineOutput final : public LineOutput {
 public:
  CountingLineOutput() = default;
  explicit CountingLineOutput(int fd) : file_(std::in_place, fd) {}
  void writeLine(std::string_view line) override {
    if (file_)
      file_->writeLine(line);
    bytes_.fetch_add(static_cast<std::int64_t>(line.size()), std::memory_order_relaxed);
    lastWrite_ns_.store(steadyNanoseconds(), std::memory_order_relaxed);
    lines_.fetch_add(1, std::memory_order_release);
  }
  std::int64_t lines() const { return lines_.load(std::memory_order_acquire); }
  std::int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::int64_t lastWrite_ns() const { return lastWrite_ns_.load(std::memory_order_relaxed); }

 private:
  std::optional<FileDescriptorOutput> file_;
  std::atomic<std::int64_t> lines_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> lastWrite_ns_{0};
};

// A capture service on the simulated platform with a 48 kHz stereo non-interleaved float
// microphone, started in `mode`. Its writer runs on `writerQueue`.
struct SimCapture {
  SimCapture(const std::string& mode, std::unique_ptr<SerialQueue> writerQueue,
             std::shared_ptr<CountingLineOutput> lineOutput)
      : output(std::move(lineOutput)), writer(std::move(writerQueue), output) {
    engines.configure = [](SimAudioEngine& engine) {
      engine.simInputNode().setOutputFormat({SampleFormat::kFloat32, 48000.0, 2, false});
      engine.simOutputNode().setVoiceProcessingEnabled(true);
    };
    service = CaptureService::create(writer, platform, std::make_unique<ManualSerialQueue>());
    dispatcher = std::make_unique<CommandDispatcher>(*service, writer);
    const auto command = decodeCaptureCommand(
        R"({"type":"start","consentConfirmed":true,"mode":")" + mode + R"("})");
    if (!command)
      throw std::runtime_error("start line not understood");
    dispatcher->handle(*command);
    mainQueue.runUntilIdle();
    if (!service->hasMicrophoneEngine() || !input().tapFormat())
      throw std::runtime_error("the simulated microphone did not start in " + mode);
  }

  SimAudioInputNode& input() { return engines.latest()->simInputNode(); }

  // One second of tap-sized buffers of a -6 dBFS 440 Hz sine with a little noise on both
  // channels, in the tap's format.
  std::vector<std::unique_ptr<PCMBuffer>> oneSecondOfBuffers() {
    const AudioFormat format = *input().tapFormat();
    const std::uint32_t frames = input().tapBufferSize_frames();
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0, 0.01f);
    std::vector<std::unique_ptr<PCMBuffer>> buffers;
    std::int64_t sample = 0;
    const auto count = static_cast<int>(std::ceil(format.sampleRateHz / frames));
    for (int i = 0; i < count; ++i) {
      auto buffer = PCMBuffer::create(format, frames);
      buffer->setFrameLength(frames);
      float* const* planes = buffer->floatChannelData();
      for (std::uint32_t frame = 0; frame < frames; ++frame, ++sample) {
        const double value =
            0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(sample) / format.sampleRateHz);
        for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
          const float v = static_cast<float>(value) + noise(random);
          if (format.interleaved) {
            planes[0][frame * format.channelCount + channel] = v;
          } else {
            planes[channel][frame] = v;
          }
        }
      }
      buffers.push_back(std::move(buffer));
    }
    return buffers;
  }

  ManualMainQueue mainQueue;
  ManualSerialQueue completions;
  SimHostClock hostClock{mainQueue};
  SimMicrophonePermission permission{mainQueue};
  SimAudioEngineFactory engines{mainQueue, mainQueue, completions};
  SimProcessEnvironment environment;
  SimContentPicker picker;
  SimCaptureStreamFactory streams{mainQueue};
  CapturePlatform platform{mainQueue, mainQueue,   hostClock, permission,
                           engines,   environment, picker,    streams};
  std::shared_ptr<CountingLineOutput> output;
  BoundedJSONWriter writer;
  std::shared_ptr<CaptureService> service;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

const char* modeName(std::int64_t duplex) {
  return duplex != 0 ? "voice-duplex" : "mic-only";
}

void BM_MicrophoneUnpaced(benchmark::State& state) {
  auto queue = std::make_unique<ManualSerialQueue>();
  ManualSerialQueue& writerQueue = *queue;
  SimCapture capture(modeName(state.range(0)), std::move(queue),
                     std::make_shared<CountingLineOutput>());
  const auto buffers = capture.oneSecondOfBuffers();
  const std::uint32_t frames = capture.input().tapBufferSize_frames();
  writerQueue.runAll();
  const std::int64_t linesBefore = capture.output->lines();
  const std::int64_t framesBefore = capture.service->counters().microphoneFramesEmitted;
  std::size_t next = 0;
  for (auto _ : state) {
    capture.input().deliver(*buffers[next], AudioTime{});
    writerQueue.runAll();
    next = (next + 1) % buffers.size();
  }
  const double audio_s = static_cast<double>(state.iterations()) * frames / 48000.0;
  const std::int64_t framesOut = capture.service->counters().microphoneFramesEmitted - framesBefore;
  const std::int64_t linesOut = capture.output->lines() - linesBefore;
  if (linesOut < framesOut)
    state.SkipWithError("frames were dropped on the way to the output");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
  state.counters["x_realtime"] = benchmark::Counter(audio_s, benchmark::Counter::kIsRate);
  state.counters["frames_out"] = static_cast<double>(framesOut);
  state.SetLabel(modeName(state.range(0)));
}
BENCHMARK(BM_MicrophoneUnpaced)->ArgName("duplex")->Arg(0)->Arg(1)->UseRealTime();

double percentile(std::vector<double> values, double p) {
  if (values.empty())
    return std::nan("");
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p / 100 * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_TapToLine(benchmark::State& state) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    SimCapture capture(modeName(state.range(0)),
                       std::make_unique<RealSerialQueue>("nimbel.capture.stdout"),
                       std::make_shared<CountingLineOutput>(devNull));
    const auto buffers = capture.oneSecondOfBuffers();
    std::vector<double> latencies_ms;
    std::size_t next = 0;
    for (auto _ : state) {
      const std::int64_t framesBefore = capture.service->counters().microphoneFramesEmitted;
      const std::int64_t linesBefore = capture.output->lines();
      const std::int64_t start_ns = steadyNanoseconds();
      capture.input().deliver(*buffers[next], AudioTime{});
      const std::int64_t framesNow = capture.service->counters().microphoneFramesEmitted;
      // Every frame (and a first "ready" line in duplex) is one line; wait for them all.
      if (framesNow > framesBefore) {
        while (capture.output->lines() < linesBefore + (framesNow - framesBefore))
          std::this_thread::yield();
        latencies_ms.push_back(static_cast<double>(capture.output->lastWrite_ns() - start_ns) /
                               1e6);
      }
      next = (next + 1) % buffers.size();
    }
    state.counters["p50_ms"] = percentile(latencies_ms, 50);
    state.counters["p99_ms"] = percentile(latencies_ms, 99);
    state.counters["max_ms"] = percentile(latencies_ms, 100);
    state.counters["frames"] = static_cast<double>(latencies_ms.size());
    state.SetLabel(modeName(state.range(0)));
  }
  close(devNull);
}
BENCHMARK(BM_TapToLine)->ArgName("duplex")->Arg(0)->Arg(1)->UseRealTime()->Iterations(3000);

void BM_VoiceStop(benchmark::State& state) {
  const auto queued = static_cast<std::int64_t>(state.range(0));
  ManualMainQueue mainQueue;  // timers of the simulated player node; never advanced while timed
  RealSerialQueue completions("sim.player-callbacks");
  SteadyClock clock;
  ByteBuffer packet(DuplexPlayer::kMaxPacketBytes);
  for (std::size_t i = 0; i < packet.size(); ++i)
    packet[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<double> elapsed_ms;
  std::int64_t response = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<SimAudioEngine>(mainQueue, mainQueue, completions);
    auto player = std::make_unique<DuplexPlayer>(
        *engine, mainQueue, clock,
        [&elapsed_ms](std::string_view kind, std::int64_t, std::optional<std::int64_t>,
                      std::optional<double> elapsedMs) {
          if (kind == "stopped" && elapsedMs)
            elapsed_ms.push_back(*elapsedMs);
        });
    engine->start();
    ++response;
    for (std::int64_t i = 0; i < queued; ++i)
      player->play(packet, 24000, response, i);
    state.ResumeTiming();

    player->stop(response);

    state.PauseTiming();
    player.reset();
    engine.reset();
    mainQueue.advance(std::chrono::seconds(1));  // lets the stale head timer go
    state.ResumeTiming();
  }
  mainQueue.runUntilIdle();
  if (static_cast<std::int64_t>(elapsed_ms.size()) != state.iterations())
    state.SkipWithError("a stop made no \"stopped\" report");
  state.counters["elapsed_p50_ms"] = percentile(elapsed_ms, 50);
  state.counters["elapsed_p99_ms"] = percentile(elapsed_ms, 99);
  state.counters["elapsed_max_ms"] = percentile(elapsed_ms, 100);
}
BENCHMARK(BM_VoiceStop)
    ->ArgName("queued")
    ->Arg(1)
    ->Arg(250)
    ->Arg(2000000 / DuplexPlayer::kMaxPacketBytes)
    ->Iterations(400)
    ->UseRealTime();

}  // namespace
}  // namespace nimbel::bench

BENCHMARK_MAIN();
