#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio_format.h"
#include "platform/main_queue.h"
#include "platform/pcm_buffer.h"
#include "platform/sim/sim_microphone_stream.h"

namespace nimbel {

// Recorded audio held in memory: one plane of samples per channel, all of one length.
struct SampledAudio {
  double sampleRate_hz = 0;
  std::vector<std::vector<float>> channels;

  std::uint64_t frameCount() const { return channels.empty() ? 0 : channels.front().size(); }
};

// The audio of a RIFF/WAVE file: integer PCM of 16, 24 or 32 bits or float of 32 or 64 bits,
// plain or in an extensible header. Nothing when the bytes are not such a file or hold no frame.
std::optional<SampledAudio> decodeWav(std::string_view bytes);

// What the simulated microphone hears.
struct SimSignal {
  enum class Kind { kTone, kSilence, kSamples };

  Kind kind = Kind::kTone;
  double frequency_hz = 440.0;
  double amplitude = 0.25118864315095801;  // peak, of full scale: -12 dBFS
  // kSamples: played sample for sample at the microphone's rate, from the start again at the end;
  // microphone channel c carries channel c of the recording, or its last channel.
  std::shared_ptr<const SampledAudio> samples;
};

// Any thread. Fills `buffer` with `frames` frames of `signal` in the buffer's format, sample
// `position` of the signal first, and sets its frame length. Values beyond full scale are
// clipped. False, with the buffer untouched, when `frames` exceeds its capacity.
bool renderSignal(const SimSignal& signal, std::uint64_t position, std::uint32_t frames,
                  PCMBuffer& buffer);

// How far into a run of capture sample `index` is captured, in nanoseconds, rounded. Derived
// from the whole count each time, so per-buffer rounding never adds up to drift.
std::int64_t captureOffset_ns(std::uint64_t index, double sampleRate_hz);

// The simulated microphone's render thread. While the stream it follows runs with a tap
// installed, it delivers buffers of the tap's size and format to the tap, each once its last
// frame has been "captured" in real time, stamped with the host time of its first frame.
class SimSignalSource {
 public:
  // `clock` is what host times count in (nanoseconds, as SimHostClock reads it); it runs
  // `timeScale` times as fast as real time, and so does the audio.
  SimSignalSource(const Clock& clock, double timeScale);
  // Main thread. Waits for a delivery in progress, then ends the thread.
  ~SimSignalSource();
  SimSignalSource(const SimSignalSource&) = delete;
  SimSignalSource& operator=(const SimSignalSource&) = delete;

  // Main thread. From now on feeds `microphone` with `signal` instead of the stream followed
  // so far; with `deliversBuffers` false the input runs but never delivers a buffer. Waits for
  // a delivery in progress.
  void follow(std::shared_ptr<SimMicrophoneStream> microphone, SimSignal signal,
              bool deliversBuffers);

  // A run behind schedule by more than this much audio (simulated time) starts afresh instead of
  // catching up in a burst, as a real device drops what it could not hand over.
  static constexpr std::chrono::milliseconds kMaxLag{500};
  // How often an input that is not delivering is looked at again.
  static constexpr std::chrono::milliseconds kIdlePoll{5};
  // An input without a tap for this long is not looked at again until the next follow().
  static constexpr std::chrono::seconds kTapGoneAfter{1};

 private:
  using RealTime = std::chrono::steady_clock::time_point;

  // A stretch of uninterrupted delivery in one format.
  struct Run {
    std::uint64_t feed = 0;
    AudioFormat format;
    RealTime realStart;
    std::int64_t hostStart_ns = 0;
    std::uint64_t frames = 0;  // delivered in this run
  };

  // The render thread.
  void render();
  RealTime realDeadline(const Run& run, std::uint64_t frames) const;

  const Clock& clock_;
  const double timeScale_;

  std::mutex mutex_;  // guards the fields below; held during a delivery, never while waiting
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t feed_ = 0;  // bumped by every follow()
  std::shared_ptr<SimMicrophoneStream> microphone_;
  SimSignal signal_;
  bool deliversBuffers_ = false;

  // Render thread only.
  std::optional<Run> run_;
  std::uint64_t position_ = 0;  // of the signal; goes on across runs and streams
  std::unique_ptr<PCMBuffer> buffer_;

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace nimbel
