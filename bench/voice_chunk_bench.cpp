// CPU per 10 ms chunk on the sound server's loop thread: the engine's voice processing with
// webrtc's canceller and with the echo chain (far and near chunk together), and the echo
// presence detector inside both on its own. Signals: pseudo-random noise as the far end (24 kHz, as
// the engine plays it), the microphone hearing it 30 ms later at half gain (16 kHz). The detector
// correlates a window every fifth chunk, so the time is an average over those.
//
//   voice_chunk_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/echo_presence_detector.h"
#include "platform/pulse/voice_processor.h"

namespace {

constexpr std::size_t kNearChunk = 160;  // 10 ms at 16 kHz
constexpr std::size_t kFarChunk = 240;   // 10 ms at 24 kHz
constexpr std::size_t kChunks = 500;     // 5 s, repeated

struct Signals {
  std::vector<float> far, near;
};

const Signals& signals() {
  static const Signals made = [] {
    Signals s;
    std::uint32_t state = 1;
    const auto next = [&] {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 8) / float(1 << 24) - 0.5f;
    };
    s.far.resize(kFarChunk * kChunks);
    for (float& sample : s.far) {
      sample = 0.3f * next();
    }
    // Heard 30 ms later at half gain: every 1.5th far sample, at 16 kHz.
    s.near.resize(kNearChunk * kChunks);
    for (std::size_t i = 0; i < s.near.size(); ++i) {
      const std::size_t from = i * 3 / 2;
      s.near[i] = (i >= 480 ? 0.5f * s.far[from - 720] : 0.0f) + 0.01f * next();
    }
    return s;
  }();
  return made;
}

void voiceChunk(benchmark::State& state, nimbel::pulse::VoiceProcessor::Canceller canceller) {
  const Signals& s = signals();
  std::string error;
  auto voice = nimbel::pulse::VoiceProcessor::create(16000, 24000, canceller, error);
  if (!voice) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::size_t chunk = 0;
  for (auto _ : state) {
    voice->addFarEnd(s.far.data() + chunk * kFarChunk, kFarChunk);
    voice->addNearEnd(s.near.data() + chunk * kNearChunk, kNearChunk, 30);
    benchmark::DoNotOptimize(voice->output().data());
    voice->output().clear();
    chunk = (chunk + 1) % kChunks;
  }
}
BENCHMARK_CAPTURE(voiceChunk, webrtc, nimbel::pulse::VoiceProcessor::Canceller::kWebrtc)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(voiceChunk, chain, nimbel::pulse::VoiceProcessor::Canceller::kChain)
    ->Unit(benchmark::kMicrosecond);

void echoPresenceChunk(benchmark::State& state) {
  const Signals& s = signals();
  nimbel::pulse::EchoPresenceDetector detector(
      nimbel::pulse::EchoPresenceDetector::Settings{.nearRate_hz = 16000, .farRate_hz = 24000});
  std::size_t chunk = 0;
  for (auto _ : state) {
    detector.addFarEnd(s.far.data() + chunk * kFarChunk, kFarChunk);
    detector.observe(s.near.data() + chunk * kNearChunk, kNearChunk);
    benchmark::DoNotOptimize(detector.echoAbsent());
    chunk = (chunk + 1) % kChunks;
  }
}
BENCHMARK(echoPresenceChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
