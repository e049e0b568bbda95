#include "duplex/duplex_player.h"

#include <algorithm>
#include <utility>

namespace nimbel {

DuplexPlayer::DuplexPlayer(VoicePlayer& voice, MainQueue& mainQueue, const Clock& clock,
                           const PlatformWording& wording, Report report, Responses known)
    : voice_(voice),
      report_(std::move(report)),
      format_(*AudioFormat::standard(kSampleRateHz, 1)),
      mainQueue_(mainQueue),
      clock_(clock),
      response_(known.current),
      latestResponse_(known.latest),
      latestStopped_(known.latestStopped),
      self_(std::make_shared<DuplexPlayer*>(this)) {
  // The platform brings the 24 kHz mono stream to the device's format; the player never
  // resamples.
  if (voice.format() != format_) {
    throw OutputFormatUnavailable(wording.outputFormatUnavailable);
  }
}

void DuplexPlayer::play(const ByteBuffer& pcm, std::int64_t rate, std::int64_t response,
                        std::int64_t packet) {
  if (response < 1) {
    return;
  }
  if (pcm.empty() || pcm.size() > kMaxPacketBytes || pcm.size() % 2 != 0) {
    return;
  }
  // Packets at any other rate are dropped, never resampled.
  if (static_cast<double>(rate) != format_.sampleRateHz) {
    return;
  }
  if (response < latestResponse_) {
    return;  // older than a response already started or stopped
  }
  if (response == latestResponse_ && !response_) {
    return;  // this response was stopped
  }
  if (response <= latestStopped_) {
    return;  // named in a stop: silent even while an older response is still current
  }

  if (response_ != response) {
    cutOff(/*stopVoice=*/response_.has_value());
    response_ = response;
    latestResponse_ = response;
    heardBytes_ = 0;
  }
  const auto length_bytes = static_cast<std::int64_t>(pcm.size());
  if (pendingBytes_ + length_bytes > kMaxPendingBytes) {
    cutOff(/*stopVoice=*/true);
    response_ = response;
    latestResponse_ = std::max(latestResponse_, response);
  }

  const auto frames = static_cast<std::uint32_t>(pcm.size() / 2);
  std::unique_ptr<PCMBuffer> buffer = PCMBuffer::create(format_, frames);
  if (buffer == nullptr) {
    return;
  }
  float* const* channels = buffer->floatChannelData();
  if (channels == nullptr) {
    return;
  }
  buffer->setFrameLength(buffer->frameCapacity());
  float* samples = channels[0];
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto bits = static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
    samples[i] = static_cast<float>(static_cast<std::int16_t>(bits)) * 0x1p-15f;  // exact
  }

  const bool queueWasEmpty = pendingBytes_ == 0;
  if (queueWasEmpty) {
    heardAt_ns_ = clock_.nowNanoseconds();
  }
  lastPacket_ = packet;
  pendingBytes_ += length_bytes;

  // Plays at once unless the stream is paused or has stopped itself for a device change (it is
  // then about to be replaced with its player, and the packet waits to be discarded).
  voice_.scheduleBuffer(std::move(buffer),
                        [mainQueue = &mainQueue_, weak = std::weak_ptr<DuplexPlayer*>(self_),
                         generation = generation_, length_bytes, response] {
                          // Platform thread: touch nothing of the player here.
                          mainQueue->post([weak, generation, length_bytes, response] {
                            if (const auto self = weak.lock()) {
                              (*self)->bufferHeard(generation, length_bytes, response);
                            }
                          });
                        });
  if (queueWasEmpty) {
    report_("playing", response, packet, std::nullopt);
  }
}

void DuplexPlayer::bufferHeard(std::int64_t generation, std::int64_t length_bytes,
                               std::int64_t response) {
  if (generation != generation_) {
    return;  // cut off since; its bytes already left pendingBytes_
  }
  pendingBytes_ -= length_bytes;
  heardBytes_ += length_bytes;
  heardAt_ns_ = clock_.nowNanoseconds();
  if (pendingBytes_ == 0) {
    report_("drained", response, lastPacket_, std::nullopt);
  }
}

std::optional<DuplexPlayer::Playing> DuplexPlayer::playing() const {
  if (!response_ || pendingBytes_ == 0) {
    return std::nullopt;
  }
  // 16-bit samples at 24 kHz: 48 bytes a millisecond. Between completions the time since the
  // last one counts, up to what is still queued.
  constexpr double kBytesPerMs = 2 * kSampleRateHz / 1000.0;
  const double sinceHeard_ms =
      static_cast<double>(clock_.nowNanoseconds() - heardAt_ns_) / 1000000.0;
  return Playing{*response_,
                 static_cast<double>(heardBytes_) / kBytesPerMs +
                     std::min(sinceHeard_ms, static_cast<double>(pendingBytes_) / kBytesPerMs)};
}

void DuplexPlayer::stop(std::int64_t response) {
  const std::int64_t start_ns = clock_.nowNanoseconds();
  if (response_ == response) {
    cutOff(/*stopVoice=*/true);
    response_.reset();
  }
  latestResponse_ = std::max(latestResponse_, response);
  latestStopped_ = std::max(latestStopped_, response);
  const std::int64_t end_ns = clock_.nowNanoseconds();
  report_("stopped", response, std::nullopt, static_cast<double>(end_ns - start_ns) / 1000000.0);
}

void DuplexPlayer::stopAll() {
  cutOff(/*stopVoice=*/response_.has_value());
  response_.reset();
}

void DuplexPlayer::cutOff(bool stopVoice) {
  ++generation_;
  if (stopVoice) {
    voice_.stop();
  }
  pendingBytes_ = 0;
  lastPacket_.reset();
}

}  // namespace nimbel
