#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/pulse/pulse_connection.h"
#include "platform/voice_player.h"

namespace nimbel::pulse {

// Plays scheduled buffers through the microphone stream's playback stream. Its methods run on
// the main thread; rendering and completions run on the sound server's loop thread. Its queue
// has a mutex of its own, held only around queue operations: the main thread never waits for
// the loop's lock, which the loop holds while it processes voice, so a schedule or a stop
// costs microseconds.
class PulseVoicePlayer final : public VoicePlayer {
 public:
  // `played` is what it takes and plays, whatever the sink's own format (the server converts);
  // `outputUsable` asks, with the loop's lock, whether the sink offers a usable format.
  PulseVoicePlayer(PulseConnection& connection, AudioFormat played,
                   std::function<bool()> outputUsable)
      : connection_(connection), played_(played), outputUsable_(std::move(outputUsable)) {}
  ~PulseVoicePlayer() override;

  // Main thread; takes the loop's lock.
  std::optional<AudioFormat> format() const override;
  // Main thread. A completion runs on the loop thread once the server's playback clock has
  // passed the buffer's last frame, or, once stop() or the stream's stop discarded it, on the
  // loop's next turn through the player (at the latest when the stream closes its streams).
  // A buffer whose stream the server took away (a device change) waits, unreported, for the
  // stream's next start.
  void scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) override;
  // Audio already handed to the server (at most the playback stream's target length, 40 ms)
  // is still heard; everything else is discarded at once. Takes only the player's own mutex.
  void stop() override;

  // Any thread: the format of the playback stream.
  const AudioFormat& playedFormat() const { return played_; }

  // Lock held: called by the microphone stream as it starts, pauses and stops.
  void setStreamRunning(bool running);

  // Loop thread, lock held: called by the microphone stream.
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
  const AudioFormat played_;
  const std::function<bool()> outputUsable_;
  mutable std::mutex mutex_;  // guards the five fields below
  std::deque<Scheduled> queue_;
  std::deque<Written> written_;
  std::deque<Discarded> discarded_;
  bool streamRunning_ = false;
  // From a schedule while the stream runs until stop().
  bool playing_ = false;
};

}  // namespace nimbel::pulse
