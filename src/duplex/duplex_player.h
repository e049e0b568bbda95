#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "platform/audio_format.h"
#include "platform/main_queue.h"
#include "platform/platform_wording.h"
#include "platform/voice_player.h"

namespace nimbel {

// What a duplex player knows of its capture's responses. Response ids belong to the capture,
// not to the microphone stream: a device-change restart hands this from the old player to the
// new one.
struct DuplexResponses {
  std::optional<std::int64_t> current;  // the response being played, if any
  std::int64_t latest = 0;              // highest id started or named in a stop
  std::int64_t latestStopped = 0;       // highest id named in a stop
};

// Plays the host's voice packets (24 kHz mono 16-bit) on the microphone stream's voice player,
// one buffer per packet, grouped into responses: a newer response cuts an older one off, a response
// named in a stop never plays (whatever else is current) and packets of older responses are
// dropped. Reports "playing" when a packet lands on an empty queue, "drained" when the queue has
// been heard to the end and "stopped" for every stop(response).
//
// Everything runs on the main thread and nothing is locked. The player's completions arrive on a
// platform thread and only post to the main queue, holding the player weakly, so a dropped
// player reports nothing more.
class DuplexPlayer {
 public:
  // The output device offers no format the voice player can play; what() is the platform's
  // wording of it.
  class OutputFormatUnavailable final : public std::exception {
   public:
    explicit OutputFormatUnavailable(std::string description)
        : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    std::string description_;
  };

  // Main thread. state, responseId, playbackId (absent for "stopped"), elapsedMs (only for
  // "stopped"); the service forwards each report to BoundedJSONWriter::writeDuplex.
  using Report =
      std::function<void(std::string_view state, std::int64_t responseId,
                         std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs)>;

  using Responses = DuplexResponses;

  static constexpr double kSampleRateHz = 24000.0;
  static constexpr std::size_t kMaxPacketBytes = 1920;       // 960 samples, 40 ms
  static constexpr std::int64_t kMaxPendingBytes = 2000000;  // about 41.7 s of input

  // Main thread. Plays through `voice`, the voice player of a microphone stream not yet
  // started, which must outlive the duplex player. Throws OutputFormatUnavailable, with
  // `wording`'s text and nothing scheduled, when the voice player cannot take 24 kHz mono
  // float. `mainQueue` and `clock` must outlive every completion; `clock` times
  // stop(response). `known` is what an earlier player of the same capture knew.
  DuplexPlayer(VoicePlayer& voice, MainQueue& mainQueue, const Clock& clock,
               const PlatformWording& wording, Report report, Responses known = {});
  DuplexPlayer(const DuplexPlayer&) = delete;
  DuplexPlayer& operator=(const DuplexPlayer&) = delete;

  // Main thread. Schedules one packet of signed 16-bit little-endian mono samples at `rate`
  // for response `response`; `packet` (the playbackId) is only echoed in reports. A packet
  // that fails a check is dropped without a report.
  void play(const ByteBuffer& pcm, std::int64_t rate, std::int64_t response, std::int64_t packet);
  // Main thread. Cuts `response` off if it is the one playing, keeps every response up to it
  // silent from now on, and reports "stopped" with the time spent here.
  void stop(std::int64_t response);
  // Main thread. Cuts off whatever is queued, without a report; before the player is dropped.
  void stopAll();
  // Main thread. What this player knows of the capture's responses now.
  Responses responses() const { return {response_, latestResponse_, latestStopped_}; }

  struct Playing {
    std::int64_t response;
    double elapsedMs;  // how far the response has played: heard buffers, and the time since
  };
  // Main thread. The response whose audio is playing now, if any (one that has drained is
  // not playing until its next packet).
  std::optional<Playing> playing() const;

 private:
  // Main thread, posted by a buffer's completion.
  void bufferHeard(std::int64_t generation, std::int64_t length_bytes, std::int64_t response);
  // Discards the queue: later completions of what was scheduled are ignored.
  void cutOff(bool stopVoice);

  VoicePlayer& voice_;
  const Report report_;
  const AudioFormat format_;
  MainQueue& mainQueue_;
  const Clock& clock_;

  std::optional<std::int64_t> response_;
  std::int64_t latestResponse_ = 0;
  std::int64_t latestStopped_ = 0;  // it and every response below it stay silent
  std::int64_t generation_ = 0;
  std::int64_t pendingBytes_ = 0;
  std::optional<std::int64_t> lastPacket_;
  // Of the current response: bytes heard, and when the last of them was (or, before any, when
  // its playing began).
  std::int64_t heardBytes_ = 0;
  std::int64_t heardAt_ns_ = 0;

  // Completions hold this weakly: it expires with the player, on the main thread.
  const std::shared_ptr<DuplexPlayer*> self_;
};

}  // namespace nimbel
