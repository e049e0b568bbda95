/*
 * Moves scheduled buffers through two queues: render() copies frames from the front of queue_ and
 * shifts each used-up buffer to written_, where heardUntil() reports it once playback has passed
 * its end. stop() moves both queues to discarded_, which the next render() or discardAll()
 * empties, while rewindUnheard() puts written buffers back into queue_. These methods share
 * mutex_, and completions run after it is released, so that a completion can schedule or stop
 * without deadlock.
 */
#include "platform/pulse/pulse_voice_player.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace nimbel::pulse {

using Lock = PulseConnection::Lock;

PulseVoicePlayer::~PulseVoicePlayer() {
  // discardAll() needs the loop's lock. What it posts owns the discarded buffers and touches no
  // member, so it can still run once the player is gone.
  Lock lock(connection_);
  discardAll();
}

std::optional<AudioFormat> PulseVoicePlayer::format() const {
  if (!outputUsable_()) {
    return std::nullopt;
  }
  return played_;
}

void PulseVoicePlayer::scheduleBuffer(std::unique_ptr<PCMBuffer> buffer, Completion completion) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Scheduled{std::move(buffer), std::move(completion)});
  // Scheduled while the stream is paused or has stopped itself, it waits for a later schedule.
  if (streamRunning_) {
    playing_ = true;
  }
}

void PulseVoicePlayer::setStreamRunning(bool running) {
  std::lock_guard lock(mutex_);
  // playing_ stays as it is, since only stop() clears it.
  streamRunning_ = running;
}

void PulseVoicePlayer::stop() {
  std::lock_guard lock(mutex_);
  playing_ = false;
  if (queue_.empty() && written_.empty()) {
    return;
  }
  // Handed over whole: the buffers are freed and the completions run on the loop thread.
  discarded_.push_back(Discarded{std::move(queue_), std::move(written_)});
  // A moved-from deque is valid but not promised to be empty, so both are cleared before they are
  // used again.
  queue_.clear();
  written_.clear();
}

void PulseVoicePlayer::render(float* out, std::size_t frames, std::uint32_t channels,
                              std::uint64_t position_frames) {
  std::deque<Discarded> discarded;
  std::size_t done = 0;
  {
    std::lock_guard lock(mutex_);
    discarded.swap(discarded_);
    while (done < frames && playing_ && !queue_.empty()) {
      Scheduled& head = queue_.front();
      const PCMBuffer& buffer = *head.buffer;
      // The comparison keeps the unsigned subtraction from wrapping. With 480 frames wanted and
      // 300 left in the head, 300 are taken now and the next buffer supplies the other 180.
      const std::size_t take =
          std::min<std::size_t>(frames - done, buffer.frameLength() > head.offset_frames
                                                   ? buffer.frameLength() - head.offset_frames
                                                   : 0);
      const float* const* planes = buffer.floatChannelData();
      for (std::size_t i = 0; planes != nullptr && i < take; ++i) {
        for (std::uint32_t c = 0; c < channels; ++c) {
          // A channel the buffer lacks repeats its last one, so a mono buffer plays on both sides
          // of a stereo stream.
          const std::uint32_t from = std::min(c, buffer.format().channelCount - 1);
          const std::size_t frame = head.offset_frames + i;
          out[(done + i) * channels + c] =
              buffer.format().interleaved ? planes[0][frame * buffer.format().channelCount + from]
                                          : planes[from][frame];
        }
      }
      done += take;
      head.offset_frames += static_cast<std::uint32_t>(take);
      if (head.offset_frames >= buffer.frameLength()) {
        // For a block at position 4800 and a buffer that ends 300 frames into it, the end is 5100:
        // heardUntil(5100) reports it, heardUntil(5099) does not.
        written_.push_back(
            Written{position_frames + done, std::move(head.completion), std::move(head.buffer)});
        queue_.pop_front();
      }
    }
  }
  std::fill(out + done * channels, out + frames * channels, 0.0f);
  complete(discarded);
}

void PulseVoicePlayer::heardUntil(std::uint64_t position_frames) {
  std::vector<Completion> heard;
  {
    std::lock_guard lock(mutex_);
    while (!written_.empty() && written_.front().end_frames <= position_frames) {
      heard.push_back(std::move(written_.front().completion));
      written_.pop_front();
    }
  }
  for (const Completion& completion : heard) {
    if (completion) {
      completion();
    }
  }
}

void PulseVoicePlayer::rewindUnheard() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    queue_.front().offset_frames = 0;  // its written part went with the stream
  }
  // Taking from the back and pushing to the front keeps the order: written A, B and queued C
  // become A, B, C.
  while (!written_.empty()) {
    Written& last = written_.back();
    queue_.push_front(Scheduled{std::move(last.buffer), std::move(last.completion)});
    written_.pop_back();
  }
}

void PulseVoicePlayer::complete(std::deque<Discarded>& discarded) {
  for (Discarded& cut : discarded) {
    // Written buffers were scheduled before the queued ones, so this order reports them as they
    // were scheduled.
    for (const Written& item : cut.written) {
      if (item.completion) {
        item.completion();
      }
    }
    for (const Scheduled& item : cut.queued) {
      if (item.completion) {
        item.completion();
      }
    }
  }
  discarded.clear();
}

void PulseVoicePlayer::discardAll() {
  std::deque<Discarded> discarded;
  {
    std::lock_guard lock(mutex_);
    discarded.swap(discarded_);
    if (!queue_.empty() || !written_.empty()) {
      discarded.push_back(Discarded{std::move(queue_), std::move(written_)});
      queue_.clear();
      written_.clear();
    }
  }
  if (discarded.empty()) {
    return;
  }
  connection_.runLater([discarded = std::make_shared<std::deque<Discarded>>(std::move(discarded))] {
    complete(*discarded);
  });
}

}  // namespace nimbel::pulse
