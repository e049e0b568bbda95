// The double-talk echo chain (EchoChain) offline, on recorded signals: a far end (24 kHz) and a
// near speaker (16 kHz) mixed into a simulated microphone that hears the far end after a fixed
// delay at unity gain, as the private sound server's loopback path does. One fresh chain goes
// through the bench's three stretches: the far end alone, the far end again with the near
// speaker starting half a second in (double talk), the near speaker alone. Writes the
// microphone and the processed output and prints where the stretches start, in seconds.
//
//   echo_lab FAR.f32 NEAR.f32 DELAY_MS MIC_OUT.f32 PROCESSED_OUT.f32 [SHIFT_AT_S SHIFT_MS]
//   echo_lab replay FAR.f32 MIC.s16 PROCESSED_OUT.f32   a microphone recorded on the sound
//                                                        server (echo_bench's raw_mic stretches)
//   echo_lab replay-voice FAR.f32 MIC.s16 PROCESSED_OUT.f32   the same through the engine's
//                                                        whole voice processing with the chain
//
// Files are raw mono float32; FAR.f32.16k holds FAR resampled to 16 kHz (the far end as the
// server hears it). With SHIFT_AT_S the echo path grows by SHIFT_MS from then on, as a
// playback underrun moves what is heard against what was written.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse/echo_chain.h"
#include "platform/pulse/voice_processor.h"

namespace {
std::vector<float> readFloats(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}
void writeFloats(const char* path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
}
}  // namespace

// Replays a recorded microphone (16 kHz s16le) against the far end (24 kHz float) played from
// its start, and prints the echo's level before and after processing, per half second.
// With `wholeVoice`, through the engine's voice processing (the chain, then noise suppression and
// gain control) instead of the chain alone.
int replay(const char* farPath, const char* micPath, const char* outPath, bool wholeVoice) {
  const std::vector<float> far24 = readFloats(farPath);
  std::ifstream in(micPath, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> mic(bytes.size() / 2);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                                          (bytes[2 * i + 1] << 8))) /
             32768.0f;
  }
  auto chain = std::make_unique<nimbel::pulse::EchoChain>(16000, 24000);
  std::string error;
  auto engine = wholeVoice
                    ? nimbel::pulse::VoiceProcessor::create(
                          16000, 24000, nimbel::pulse::VoiceProcessor::Canceller::kChain, error)
                    : nullptr;
  if (engine) {
    engine->setGainControlEnabled(true);
  }
  std::vector<float> processed;
  std::size_t farWritten = 0;
  const std::vector<float> zeros(240, 0.0f);
  for (std::size_t n = 0; n + 320 <= mic.size(); n += 320) {
    while (farWritten < (n + 320) * 3 / 2 + 960) {
      const float* far =
          farWritten + 240 <= far24.size() ? far24.data() + farWritten : zeros.data();
      engine ? engine->addFarEnd(far, 240) : chain->addFarEnd(far, 240);
      farWritten += 240;
    }
    std::vector<float>& out = engine ? engine->output() : chain->output();
    engine ? engine->addNearEnd(mic.data() + n, 320, 40) : chain->addNearEnd(mic.data() + n, 320);
    processed.insert(processed.end(), out.begin(), out.end());
    out.clear();
  }
  writeFloats(outPath, processed);
  for (std::size_t at = 0; at + 8000 <= processed.size(); at += 8000) {
    double m = 0, o = 0;
    for (std::size_t i = at; i < at + 8000; ++i) {
      m += double(mic[i]) * mic[i];
      o += double(processed[i]) * processed[i];
    }
    std::printf("%.1f s: mic %.1f dBFS, out %.1f dBFS\n", at / 16000.0,
                10 * std::log10(m / 8000 + 1e-30), 10 * std::log10(o / 8000 + 1e-30));
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && (std::string(argv[1]) == "replay" || std::string(argv[1]) == "replay-voice")) {
    return replay(argv[2], argv[3], argv[4], std::string(argv[1]) == "replay-voice");
  }
  if (argc < 6) {
    std::cerr << "usage: echo_lab FAR.f32 NEAR.f32 DELAY_MS MIC_OUT PROCESSED_OUT "
                 "[SHIFT_AT_S SHIFT_MS]\n";
    return 2;
  }
  const std::vector<float> far24 = readFloats(argv[1]);
  const std::vector<float> far16 = readFloats((std::string(argv[1]) + ".16k").c_str());
  const std::vector<float> near = readFloats(argv[2]);
  const int delay_ms = std::atoi(argv[3]);
  const std::size_t shiftAt =
      argc > 7 ? static_cast<std::size_t>(std::atof(argv[6]) * 16000) : std::size_t(-1);
  const int shift_ms = argc > 7 ? std::atoi(argv[7]) : 0;
  auto voice = std::make_unique<nimbel::pulse::EchoChain>(16000, 24000);
  // The timeline at 16 kHz: far alone from 0.5 s, double talk from talkAt, near alone from
  // aloneAt, each followed by 0.7 s of quiet.
  const std::size_t farAt = 8000;
  const std::size_t talkAt = farAt + far16.size() + 11200;
  const std::size_t aloneAt = talkAt + far16.size() + 11200;
  const std::size_t total = aloneAt + near.size() + 11200;
  std::vector<float> played16(total, 0.0f), played24(total * 3 / 2 + 480, 0.0f);
  std::vector<float> spoken(total, 0.0f);
  for (const std::size_t at : {farAt, talkAt}) {
    std::copy(far16.begin(), far16.end(), played16.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(far24.begin(), far24.end(),
              played24.begin() + static_cast<std::ptrdiff_t>(at * 3 / 2));
  }
  for (const std::size_t at : {talkAt + 8000, aloneAt}) {
    std::copy(near.begin(), near.end(), spoken.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::vector<float> mic(total, 0.0f), processed;
  constexpr std::size_t kChunk = 320;        // 20 ms fragments, as the engine records
  constexpr std::size_t kFarLead = 40 * 24;  // written 40 ms ahead of what is heard
  std::size_t farWritten = 0;
  for (std::size_t n = 0; n < total; n += kChunk) {
    const std::size_t end = std::min(total, n + kChunk);
    // The far end is written ahead of what is heard, in 10 ms requests.
    while (farWritten + 240 <= played24.size() && farWritten < end * 3 / 2 + kFarLead) {
      voice->addFarEnd(played24.data() + farWritten, 240);
      farWritten += 240;
    }
    for (std::size_t i = n; i < end; ++i) {
      const std::size_t delay =
          static_cast<std::size_t>((delay_ms + (i >= shiftAt ? shift_ms : 0)) * 16);
      mic[i] = (i >= delay ? played16[i - delay] : 0.0f) + spoken[i];
    }
    voice->addNearEnd(mic.data() + n, end - n);
    processed.insert(processed.end(), voice->output().begin(), voice->output().end());
    voice->output().clear();
  }
  writeFloats(argv[4], mic);
  writeFloats(argv[5], processed);
  std::printf("far=%.3f talk=%.3f alone=%.3f end=%.3f\n", farAt / 16000.0, talkAt / 16000.0,
              aloneAt / 16000.0, total / 16000.0);
  return 0;
}
