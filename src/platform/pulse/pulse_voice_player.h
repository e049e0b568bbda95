#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio_engine.h"
#include "platform/pulse/pulse_connection.h"

namespace nimbel::pulse {

// Plays scheduled buffers through the engine's playback stream. Its methods run on the main
// thread; rendering and completions run on the sound server's loop thread. Its queue has a
// mutex of its own, held only around queue operations: the main thread never waits for the
// loop's lock, which the loop holds while it processes voice, so a stop costs microseconds.
class PulsePlayerNode final : public AudioPlayerNode {
 public:
  explicit PulsePlayerNode(PulseConnection& connection) : connection_(connection) {}
  ~PulsePlayerNode() override;

  // Main thread. A completion runs on the loop thread once the server's playback clock has
  // passed the buffer's last frame, or, once stop() or the engine's stop discarded it, on the
  // loop's next turn through the node (at the latest when the engine closes its streams).
  // A buffer whose stream the server took away (a device change) waits, unreported, for the
  // engine's next start.
  void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) override;
  bool isPlaying() const override;
  void play() override;
  // Audio already handed to the server (at most the playback stream's target length, 40 ms)
  // is still heard; everything else is discarded at once. Takes only the node's own mutex.
  void stop() override;

  // Loop thread, lock held: called by the engine.
  // Fills `frames` interleaved frames at `position_frames` of the stream, silence once nothing
  // is queued or while not playing; then runs the completions of what stop() discarded.
  void render(float* out, std::size_t frames, std::uint32_t channels,
              std::uint64_t position_frames);
  // The server has played everything before `position_frames`.
  void heardUntil(std::uint64_t position_frames);
  // Lock held. Every queued buffer's completion runs later on the loop thread.
  void discardAll();
  // Lock held. The stream went away with what was written to it: every buffer not confirmed
  // as heard is scheduled again, from its start, for the next stream. No completion runs, so
  // nothing unheard is reported as played.
  void rewindUnheard();

  // Lock held. The format the engine connected the node with.
  std::optional<AudioFormat> format;

 private:
  struct Scheduled {
    std::unique_ptr<PCMBuffer> buffer;
    Completion completion;
    std::uint32_t offset_frames = 0;
  };
  struct Written {
    std::uint64_t end_frames;  // stream position just past the buffer's last frame
    Completion completion;
    std::unique_ptr<PCMBuffer> buffer;  // kept until heard, for a stream that goes away
  };
  // What one stop() cut off: released, and its completions run, on the loop thread.
  struct Discarded {
    std::deque<Scheduled> queued;
    std::deque<Written> written;
  };
  static void complete(std::deque<Discarded>& discarded);

  PulseConnection& connection_;
  mutable std::mutex mutex_;  // guards the four fields below
  std::deque<Scheduled> queue_;
  std::deque<Written> written_;
  std::deque<Discarded> discarded_;
  bool playing_ = false;
};

}  // namespace nimbel::pulse
