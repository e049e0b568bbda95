// The duplex player on the simulated microphone stream's voice player over arbitrary sequences:
// packets with any response and packet ids, rates, lengths and samples (bursts up to past the
// queue limit), stops, stopAll, stream pauses and device changes, the virtual clock moving,
// completions delivered, and the player dropped and rebuilt midway on a new stream.
//
// Checked: a packet that fails a check schedules nothing and reports nothing; a scheduled buffer
// holds the packet's samples divided by 32768; "playing" comes only from play() with its own ids,
// "stopped" exactly once from each stop() with a finite time, "drained" only from delivered
// completions, for the response last reported playing and the packet last scheduled; the queued
// audio never exceeds the player's byte limit; after stopAll() nothing is queued and nothing more
// is reported however long the clock runs; a dropped player reports nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplex/duplex_player.h"
#include "platform/sim/manual_main_queue.h"
#include "platform/sim/manual_serial_queue.h"
#include "platform/sim/sim_microphone_stream.h"

namespace {

using nimbel::DuplexPlayer;
using nimbel::SimVoicePlayer;

void check(bool condition) {
  if (!condition)
    __builtin_trap();
}

struct Report {
  std::string state;
  std::int64_t responseId;
  std::optional<std::int64_t> playbackId;
  std::optional<double> elapsedMs;
};

// What the harness is doing when a report arrives.
enum class Phase { kIdle, kPlay, kStop, kStopAll, kDelivering };

struct Harness {
  nimbel::ManualMainQueue mainQueue;
  nimbel::ManualSerialQueue platformThread;
  std::unique_ptr<nimbel::SimMicrophoneStream> stream = makeStream();
  std::unique_ptr<DuplexPlayer> player;
  std::shared_ptr<SimVoicePlayer> node;  // the current stream's voice player

  Phase phase = Phase::kIdle;
  std::vector<Report> reports;                  // since the last operation
  std::optional<std::int64_t> playingResponse;  // of the last "playing", until stopAll
  std::optional<std::int64_t> lastScheduledPacket;
  bool quiet = false;  // stopAll ran and nothing was played since

  DuplexPlayer::Report recorder() {
    return [this](std::string_view state, std::int64_t responseId,
                  std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs) {
      check(player != nullptr);  // a dropped player reports nothing
      reports.push_back({std::string(state), responseId, playbackId, elapsedMs});
      if (state == "playing") {
        check(phase == Phase::kPlay && playbackId && !elapsedMs && responseId >= 1);
        playingResponse = responseId;
      } else if (state == "drained") {
        check(phase == Phase::kDelivering && !quiet && playbackId && !elapsedMs);
        check(playingResponse == responseId && lastScheduledPacket == playbackId);
      } else if (state == "stopped") {
        check(phase == Phase::kStop && !playbackId && elapsedMs && std::isfinite(*elapsedMs) &&
              *elapsedMs >= 0);
      } else {
        check(false);
      }
    };
  }

  std::unique_ptr<nimbel::SimMicrophoneStream> makeStream() {
    auto made = std::make_unique<nimbel::SimMicrophoneStream>(mainQueue, mainQueue, platformThread);
    made->enableVoiceProcessing();
    return made;
  }
  void start() {
    stream->start(960, [](const nimbel::PCMBuffer&, const nimbel::AudioTime&) {});
  }

  void build() {
    player = std::make_unique<DuplexPlayer>(*stream->voicePlayer(), mainQueue, mainQueue,
                                            nimbel::kMacOSWording, recorder());
    node = stream->simVoicePlayer();
    firstQueued = 0;
    playingResponse.reset();
    lastScheduledPacket.reset();
    quiet = false;
  }

  // Bytes of the current voice player's buffers scheduled and neither heard nor discarded. It
  // hears them in order and discards all at once, so they are the end of its history.
  std::int64_t queuedBytes() {
    const auto& buffers = node->buffers();
    while (firstQueued < buffers.size() &&
           buffers[firstQueued].fate != SimVoicePlayer::Fate::kQueued)
      ++firstQueued;
    std::int64_t bytes = 0;
    for (std::size_t i = firstQueued; i < buffers.size(); ++i) {
      check(buffers[i].fate == SimVoicePlayer::Fate::kQueued);
      bytes += static_cast<std::int64_t>(buffers[i].channels[0].size()) * 2;
    }
    return bytes;
  }
  std::size_t firstQueued = 0;

  void play(const nimbel::ByteBuffer& pcm, std::int64_t rate, std::int64_t response,
            std::int64_t packet, bool checkSamples = true) {
    const std::size_t before = node->buffers().size();
    phase = Phase::kPlay;
    reports.clear();
    player->play(pcm, rate, response, packet);
    phase = Phase::kIdle;
    const bool scheduled = node->buffers().size() > before;
    const bool acceptable = response >= 1 && !pcm.empty() &&
                            pcm.size() <= DuplexPlayer::kMaxPacketBytes && pcm.size() % 2 == 0 &&
                            rate == 24000;
    if (!acceptable)
      check(!scheduled && reports.empty());
    if (!scheduled) {
      check(reports.empty());
      return;
    }
    check(node->buffers().size() == before + 1);
    const auto& samples = node->buffers().back().channels[0];
    check(samples.size() * 2 == pcm.size());
    for (std::size_t i = 0; checkSamples && i < samples.size(); ++i) {
      const auto value =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
      check(samples[i] == static_cast<float>(value) / 32768.0f);
    }
    for (const Report& report : reports)
      check(report.responseId == response && report.playbackId == packet);
    lastScheduledPacket = packet;
    quiet = false;
    check(queuedBytes() <= DuplexPlayer::kMaxPendingBytes);
  }

  void deliver(bool all) {
    phase = Phase::kDelivering;
    if (all) {
      platformThread.runAll();
    } else {
      platformThread.runOne();
    }
    mainQueue.runUntilIdle();
    phase = Phase::kIdle;
  }

  void advance(std::chrono::nanoseconds duration) {
    phase = Phase::kDelivering;  // timers only hand completions on; deliver() reports them
    mainQueue.advance(duration);
    phase = Phase::kIdle;
  }
};

nimbel::ByteBuffer packetBytes(FuzzedDataProvider& input) {
  std::size_t size;
  switch (input.ConsumeIntegralInRange(0, 3)) {
    case 0:
      size = DuplexPlayer::kMaxPacketBytes;
      break;
    case 1:
      size = input.ConsumeIntegralInRange<std::size_t>(0, 2 * DuplexPlayer::kMaxPacketBytes);
      break;
    default:
      size = 2 * input.ConsumeIntegralInRange<std::size_t>(1, 64);
      break;
  }
  nimbel::ByteBuffer bytes = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(0, 8));
  if (bytes.empty())
    bytes.push_back(0);
  const std::size_t pattern = bytes.size();
  bytes.resize(size);
  for (std::size_t i = pattern; i < size; ++i)
    bytes[i] = bytes[i % pattern];
  return bytes;
}

std::int64_t responseId(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return input.ConsumeIntegral<std::int64_t>();
    case 1:
      return input.PickValueInArray({std::int64_t{0}, std::int64_t{-1},
                                     std::numeric_limits<std::int64_t>::max(),
                                     std::numeric_limits<std::int64_t>::min()});
    default:
      return input.ConsumeIntegralInRange<std::int64_t>(1, 6);
  }
}

std::int64_t rate(FuzzedDataProvider& input) {
  if (input.ConsumeIntegralInRange(0, 5) != 0)
    return 24000;
  return input.ConsumeBool() ? input.PickValueInArray({std::int64_t{16000}, std::int64_t{48000},
                                                       std::int64_t{0}, std::int64_t{-24000}})
                             : input.ConsumeIntegral<std::int64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Harness h;
  if (input.ConsumeIntegralInRange(0, 15) == 0) {  // an output the player cannot use
    nimbel::AudioFormat output{nimbel::SampleFormat::kFloat32,
                               input.PickValueInArray({0.0, -48000.0, std::nan(""), 48000.0}),
                               input.ConsumeIntegralInRange<std::uint32_t>(0, 2), false};
    h.stream->setOutputFormat(output);
    const bool usable = output.sampleRateHz > 0 && output.channelCount > 0;
    try {
      h.build();
      check(usable);
    } catch (const DuplexPlayer::OutputFormatUnavailable&) {
      check(!usable && h.stream->simVoicePlayer()->buffers().empty());
      return 0;
    }
  } else {
    h.build();
  }
  h.start();

  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange(0, 13)) {
      case 0:
      case 1:
      case 2: {
        const nimbel::ByteBuffer pcm = packetBytes(input);
        const std::int64_t packetRate = rate(input);
        const std::int64_t response = responseId(input);
        const auto packet = input.ConsumeIntegral<std::int64_t>();
        if (h.player)
          h.play(pcm, packetRate, response, packet);
        break;
      }
      case 3: {  // a long run of full packets, up to past the queue limit
        const std::int64_t response = responseId(input);
        // Mostly short; now and then long enough (1042 packets) to reach the byte limit.
        const unsigned count = input.ConsumeIntegralInRange(0, 7) == 0
                                   ? input.ConsumeIntegralInRange(1000u, 1100u)
                                   : input.ConsumeIntegralInRange(1u, 40u);
        const nimbel::ByteBuffer pcm(DuplexPlayer::kMaxPacketBytes, 0x11);
        for (unsigned i = 0; i < count && h.player; ++i)
          h.play(pcm, 24000, response, i, /*checkSamples=*/false);
        break;
      }
      case 4: {
        const std::int64_t response = responseId(input);
        if (!h.player)
          break;
        h.phase = Phase::kStop;
        h.reports.clear();
        h.player->stop(response);
        h.phase = Phase::kIdle;
        check(h.reports.size() == 1 && h.reports[0].state == "stopped" &&
              h.reports[0].responseId == response);
        break;
      }
      case 5: {
        if (!h.player)
          break;
        h.phase = Phase::kStopAll;
        h.reports.clear();
        h.player->stopAll();
        h.phase = Phase::kIdle;
        check(h.reports.empty() && h.node->queuedCount() == 0);
        h.quiet = true;
        h.playingResponse.reset();
        break;
      }
      case 6:
        h.advance(
            std::chrono::nanoseconds(input.ConsumeIntegralInRange<std::int64_t>(0, 2000000000)));
        break;
      case 7:
      case 8:
        h.deliver(input.ConsumeBool());
        break;
      case 9:  // the player is dropped; maybe rebuilt on a new stream, as a restart does
        if (h.player && input.ConsumeBool())
          h.player->stopAll();
        h.player.reset();
        if (input.ConsumeBool()) {
          const bool running = h.stream->isRunning();
          h.stream = h.makeStream();
          if (running)
            h.start();
          h.build();
        }
        break;
      case 10:
        h.stream->pause();
        break;
      case 11:
        h.stream->resume();
        break;
      case 12:
        h.stream->changeDevices();
        break;
      default: {  // heard to the end
        h.advance(std::chrono::seconds(60));
        h.deliver(true);
        break;
      }
    }
  }

  // After stopAll, nothing is queued or reported however long the clock runs.
  if (h.player) {
    h.player->stopAll();
    h.quiet = true;
    h.playingResponse.reset();
    check(h.node->queuedCount() == 0);
  }
  for (int i = 0; i < 3; ++i) {
    h.advance(std::chrono::seconds(120));
    h.deliver(true);
  }
  if (h.player)
    check(h.node->queuedCount() == 0);
  h.player.reset();
  return 0;
}
