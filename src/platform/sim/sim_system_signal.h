#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio_format.h"
#include "platform/main_queue.h"
#include "platform/pcm_buffer.h"
#include "platform/sim/sim_signal_source.h"
#include "platform/sim/sim_system_audio.h"

namespace nimbel {

// The simulated system audio's delivery thread. Feeds the stream it follows with `signal` in
// `format`, in buffers of kBufferDuration, each once its last frame has been "captured" in real
// time, for as long as the stream takes them (runs).
class SimSystemSignal {
 public:
  static constexpr std::chrono::milliseconds kBufferDuration{20};
  // A run behind schedule by more than this much audio (simulated time) starts afresh rather than
  // catching up in a burst.
  static constexpr std::chrono::milliseconds kMaxLag{500};

  // The audio runs `timeScale` times as fast as real time. `withoutFormatDescription` makes
  // every buffer arrive unreadable, its samples not to be had.
  // Each buffer carries when its first frame was captured on `clock`, the simulated host clock.
  SimSystemSignal(const Clock& clock, AudioFormat format, SimSignal signal,
                  bool withoutFormatDescription, double timeScale);
  // Waits for a delivery in progress, then ends the thread.
  ~SimSystemSignal();
  SimSystemSignal(const SimSystemSignal&) = delete;
  SimSystemSignal& operator=(const SimSystemSignal&) = delete;

  // Main thread, right after `stream` started. Feeds it from now on instead of the stream
  // followed so far; the signal goes on where it was. A stream that no longer runs is let go.
  void follow(std::shared_ptr<SimCaptureStream> stream);

 private:
  using RealTime = std::chrono::steady_clock::time_point;

  void render();
  std::unique_ptr<SimSampleBuffer> nextBuffer(std::uint32_t frames);

  const Clock& clock_;
  const AudioFormat format_;
  const SimSignal signal_;
  const bool withoutFormatDescription_;
  const double timeScale_;
  const std::uint32_t bufferFrames_;

  std::mutex mutex_;  // guards the fields below; never held while waiting
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t feed_ = 0;  // bumped by every follow()
  std::shared_ptr<SimCaptureStream> stream_;

  // Render thread only.
  std::unique_ptr<PCMBuffer> rendered_;
  std::uint64_t position_ = 0;  // of the signal, across runs and streams

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace nimbel
