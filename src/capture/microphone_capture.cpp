// The microphone: stream start with its tap, the health check after every start, and the
// restart after a device change.

#include <chrono>
#include <cmath>
#include <utility>

#include "audio/pcm16_normalizer.h"
#include "capture/capture_error.h"
#include "capture/capture_service.h"
#include "duplex/speech_onset_detector.h"
#include "output/status_text.h"

namespace nimbel {

// What the tap needs, fixed when it is installed; the tap never reads the service's
// main-thread state, so the main thread can replace it while the tap runs.
struct CaptureService::TapContext {
  bool latencyLog = false;
  std::shared_ptr<PCM16Normalizer> normalizer;
  PCMFrameAccumulator* accumulator = nullptr;
  bool hasDuplexPlayer = false;
  CaptureTimes times;
  // The tap thread's own: the times of this stream's buffers.
  std::shared_ptr<CaptureTimeline> timeline;
  // With barge-in: the user's speech in the processed microphone (tap thread only).
  std::shared_ptr<SpeechOnsetDetector> speech;
};

void CaptureService::startMicrophone(DuplexPlayer::Responses responses) {
  const bool duplex = session_.duplex;
  std::shared_ptr<MicrophoneStream> stream =
      platform_.microphoneStreams.makeStream(MicrophoneStreamOptions{.voiceProcessing = duplex});
  std::unique_ptr<DuplexPlayer> player;
  if (duplex) {
    VoicePlayer* voice = stream->voicePlayer();
    if (voice == nullptr) {
      throw CaptureError(CaptureError::Code::kVoiceProcessingUnavailable,
                         platform_.wording.voiceProcessingUnavailable);
    }
    BoundedJSONWriter& writer = writer_;
    player = std::make_unique<DuplexPlayer>(
        *voice, platform_.mainQueue, platform_.clock, platform_.wording,
        [&writer](std::string_view state, std::int64_t responseId,
                  std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs) {
          writer.writeDuplex(state, responseId, playbackId, elapsedMs);
        },
        responses);
  }

  const AudioFormat format = stream->format();
  if (!(format.sampleRateHz > 0.0)) {
    throw CaptureError(CaptureError::Code::kAudioFormatUnavailable);
  }
  std::optional<std::int64_t> inputChannel;
  if (duplex && format.channelCount > 1) {
    inputChannel = 0;
  }
  std::shared_ptr<PCM16Normalizer> normalizer = PCM16Normalizer::create(format, inputChannel);
  if (!normalizer) {
    throw CaptureError(CaptureError::Code::kAudioFormatUnavailable);
  }

  auto context = std::make_shared<TapContext>();
  context->normalizer = std::move(normalizer);
  context->hasDuplexPlayer = player != nullptr;
  if (player != nullptr && session_.bargeIn) {
    context->speech = std::make_shared<SpeechOnsetDetector>();
  }
  if (duplex) {
    context->accumulator = &duplexFrames_;
    context->latencyLog = platform_.environment.value(kLatencyLogVariable) == "true";
  } else {
    context->accumulator = &microphoneFrames_;
  }
  {
    MutexLock lock(stateLock_);
    context->times = shared_.times;
  }
  context->timeline =
      std::make_shared<CaptureTimeline>(duplex ? kDuplexStaleAfter_ms : kMicrophoneStaleAfter_ms);
  stream->start(duplex ? kDuplexTapBufferSize_frames : kTapBufferSize_frames,
                [weak = weak_from_this(), context](const PCMBuffer& buffer, const AudioTime& when) {
                  if (auto self = weak.lock()) {
                    self->handleTapBuffer(*context, buffer, when);
                  }
                });

  MicrophoneChain& chain = session_.microphone;
  chain.duplexPlayer = std::move(player);
  chain.stream = stream;
  microphoneStarts_.advance();
  chain.deviceChangeObservation = stream->observeDeviceChanges(
      [weak = weak_from_this(), weakStream = std::weak_ptr<MicrophoneStream>(stream)] {
        if (auto self = weak.lock()) {
          self->devicesChanged(weakStream);
        }
      });
}

void CaptureService::devicesChanged(const std::weak_ptr<MicrophoneStream>& changed) {
  mainThread_.assertCurrent();
  const auto stream = changed.lock();
  if (!stream || stream != session_.microphone.stream) {
    return;  // a notification from a stream that has since been replaced
  }
  if (const std::optional<PlatformFailure> refused = stream->startFailure()) {
    // The platform turned the start down after accepting it, before any audio: the start failed,
    // whatever went out since; nothing changed that a restart could mend.
    failCapture(std::string(session_.microphone.madeByRestart
                                ? text::kMicrophoneRestartFailedPrefix
                                : text::kCouldNotStartMicrophonePrefix) +
                refused->words);
    return;
  }
  restartMicrophoneAfterDeviceChange();
}

void CaptureService::handleTapBuffer(const TapContext& context, const PCMBuffer& buffer,
                                     const AudioTime& when) {
  if (!isActive() || isPaused()) {
    return;
  }
  // The moment the buffer arrived: it says how old its audio is, and when the last frame came.
  const std::uint64_t convertStart = platform_.hostClock.nowHostTime();
  std::uint64_t convertEnd = 0;
  std::optional<ByteBuffer> pcm = context.normalizer->convert(buffer);
  if (context.latencyLog)
    convertEnd = platform_.hostClock.nowHostTime();
  if (!pcm) {
    return;  // neither counted nor framed
  }
  const CaptureTimes& times = context.times;
  std::optional<double> captured_ms;
  if (when.hostTimeValid) {
    captured_ms = millisecondsSince(times.origin, when.hostTime);
  }
  const CaptureTimeline::Placement placement =
      context.timeline->place(captured_ms, millisecondsSince(times.origin, convertStart),
                              static_cast<std::int64_t>(pcm->size() / 2));
  std::int64_t frames = 0;
  if (placement.stale || placement.jumped) {
    context.accumulator->reset();  // a part-filled frame does not reach across a hole
  }
  if (!placement.stale) {  // stale: held back by a stalled server, not new audio
    frames = context.accumulator->append(
        *pcm, "microphone", writer_,
        times.stamped ? std::optional(placement.firstSample_ms) : std::nullopt);
    if (context.speech && context.speech->feed(pcm->data(), pcm->size()) > 0) {
      platform_.mainQueue.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->userSpeechStarted();
        }
      });
    }
  }

  bool firstFrames;
  bool takeTiming;
  {
    MutexLock lock(stateLock_);
    Counters& counters = shared_.counters;
    firstFrames = counters.microphoneFramesEmitted == 0 && frames > 0;
    takeTiming = context.latencyLog && counters.microphoneBuffersReceived % 10 == 0;
    counters.microphoneBuffersReceived += 1;
    counters.microphoneFramesEmitted += frames;
    if (frames > 0) {
      shared_.microphoneFrameAt = convertStart;
    }
  }
  if (takeTiming && when.hostTimeValid && convertStart >= when.hostTime) {
    const HostClock& clock = platform_.hostClock;
    writer_.writeCaptureTiming(clock.secondsForHostTime(convertStart - when.hostTime) * 1000.0,
                               clock.secondsForHostTime(convertEnd - convertStart) * 1000.0);
  }
  if (context.hasDuplexPlayer && firstFrames) {
    writer_.enqueue({{"type", std::string("duplex")}, {"state", std::string(duplex_state::kReady)}},
                    false);
  }
}

void CaptureService::userSpeechStarted() {
  mainThread_.assertCurrent();
  const std::unique_ptr<DuplexPlayer>& player = session_.microphone.duplexPlayer;
  if (!session_.bargeIn || !player || !isActive() || isPaused()) {
    return;
  }
  const std::optional<DuplexPlayer::Playing> playing = player->playing();
  if (!playing || playing->response == session_.bargeInResponse) {
    return;  // nothing playing, or this response has had its line
  }
  session_.bargeInResponse = playing->response;
  // Whole milliseconds: the played position is known to a few milliseconds at best.
  writer_.enqueue({{"type", std::string("duplex")},
                   {"state", std::string(duplex_state::kBargeIn)},
                   {"responseId", playing->response},
                   {"elapsedMs", static_cast<std::int64_t>(std::llround(playing->elapsedMs))}},
                  false);
}

void CaptureService::stopMicrophoneChain() {
  MicrophoneChain& chain = session_.microphone;
  // The duplex player first: it plays through the stream's voice player.
  if (chain.duplexPlayer) {
    chain.duplexPlayer->stopAll();
    chain.duplexPlayer.reset();
  }
  if (chain.stream) {
    chain.stream->stop();
  }
}

void CaptureService::reportMicrophoneHealthAfterStartup() {
  platform_.mainQueue.postAfter(
      kMicrophoneHealthCheckDelay,
      [weak = weak_from_this(), microphoneStart = microphoneStarts_.current()] {
        if (auto self = weak.lock()) {
          self->checkMicrophoneHealth(microphoneStart);
        }
      });
}

void CaptureService::checkMicrophoneHealth(std::uint64_t microphoneStart) {
  mainThread_.assertCurrent();
  // A check whose start has been superseded (stop, new start, restart) says nothing.
  if (!microphoneStarts_.isCurrent(microphoneStart)) {
    return;
  }
  if (!isActive() || isPaused()) {
    return;
  }
  const Counters now = counters();
  std::optional<std::uint64_t> frameAt;
  {
    MutexLock lock(stateLock_);
    frameAt = shared_.microphoneFrameAt;
  }
  // Frames that stopped coming are audio that does not arrive, told once per stall.
  const bool stall = stalled(frameAt);
  if (stall && std::exchange(session_.microphoneStallReported, true)) {
    return;
  }
  const bool audioArrives =
      now.microphoneBuffersReceived != 0 && now.microphoneFramesEmitted != 0 && !stall;
  const bool duplex = session_.duplex;
  if (audioArrives && !duplex) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneAudioReaching);
  } else if (!audioArrives && duplex) {
    failCapture(platform_.wording.voiceProcessingNoAudio);
  } else if (!audioArrives) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneNoBuffers);
  }
}

void CaptureService::restartMicrophoneAfterDeviceChange() {
  if (!isActive()) {
    return;
  }
  MicrophoneChain& chain = session_.microphone;
  if (session_.duplex) {
    writer_.enqueue(
        {{"type", std::string("duplex")}, {"state", std::string(duplex_state::kRecovering)}},
        false);
  }
  chain.deviceChangeObservation.reset();
  // Response ids belong to the capture: the new player keeps what the old one knew, so that a
  // stopped response stays silent on the new stream.
  DuplexPlayer::Responses responses;
  if (chain.duplexPlayer) {
    responses = chain.duplexPlayer->responses();
  }
  stopMicrophoneChain();
  if (session_.duplex) {
    duplexFrames_.reset();
  }
  {
    // The check after the restart judges the new stream alone, in every mode.
    MutexLock lock(stateLock_);
    shared_.counters.microphoneBuffersReceived = 0;
    shared_.counters.microphoneFramesEmitted = 0;
    shared_.microphoneFrameAt.reset();
  }
  chain.stream.reset();
  microphoneStarts_.advance();
  try {
    startMicrophone(responses);
  } catch (const std::exception& error) {
    failCapture(std::string(text::kMicrophoneRestartFailedPrefix) + error.what());
    return;
  }
  chain.madeByRestart = true;
  if (session_.pauseWanted()) {
    // Rebuilt while paused: it waits for the resume, which starts it and checks it.
    chain.stream->pause();
    chain.rebuiltWhilePaused = true;
    return;
  }
  reportMicrophoneHealthAfterStartup();
  writer_.writeStatus(state::kCapturing, text::kMicrophoneRestarted);
}

}  // namespace nimbel
