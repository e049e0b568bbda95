// The microphone: stream start with its tap, the health check after every start, the stall
// check, and the restart after a device change.

#include "capture/microphone_source.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "audio/pcm16_normalizer.h"
#include "capture/capture_error.h"
#include "duplex/speech_onset_detector.h"
#include "output/status_text.h"

namespace nimbel {

// What the tap needs, fixed when it is installed; the tap never reads the source's main-thread
// state, so the main thread can replace it while the tap runs.
struct MicrophoneSource::TapContext {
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

MicrophoneSource::MicrophoneSource(CaptureSourceHost& host, BoundedJSONWriter& writer,
                                   const CapturePlatform& platform)
    : host_(host), writer_(writer), platform_(platform) {}

void MicrophoneSource::beginCapture(bool duplex, bool bargeIn) {
  mainThread_.assertCurrent();
  {
    MutexLock lock(stateLock_);
    shared_ = SharedState{};
  }
  microphoneFrames_.resetTimes();
  duplexFrames_.resetTimes();
  session_ = Session{};
  session_.duplex = duplex;
  session_.bargeIn = duplex && bargeIn;
}

void MicrophoneSource::start() {
  mainThread_.assertCurrent();
  startStream(session_.responsesBeforePlayer);
}

void MicrophoneSource::startStream(DuplexPlayer::Responses responses) {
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
  context->times = host_.captureTimes();
  context->timeline =
      std::make_shared<CaptureTimeline>(duplex ? kDuplexStaleAfter_ms : kMicrophoneStaleAfter_ms);
  stream->start(duplex ? kDuplexTapBufferSize_frames : kTapBufferSize_frames,
                [alive = host_.weakLifetime(), this, context](const PCMBuffer& buffer,
                                                              const AudioTime& when) {
                  if (auto keep = alive.lock()) {
                    handleTapBuffer(*context, buffer, when);
                  }
                });

  Chain& chain = session_.chain;
  chain.duplexPlayer = std::move(player);
  chain.stream = stream;
  starts_.advance();
  chain.deviceChangeObservation = stream->observeDeviceChanges(
      [alive = host_.weakLifetime(), this, weakStream = std::weak_ptr<MicrophoneStream>(stream)] {
        if (auto keep = alive.lock()) {
          devicesChanged(weakStream);
        }
      });
}

void MicrophoneSource::devicesChanged(const std::weak_ptr<MicrophoneStream>& changed) {
  mainThread_.assertCurrent();
  const auto stream = changed.lock();
  if (!stream || stream != session_.chain.stream) {
    return;  // a notification from a stream that has since been replaced
  }
  if (const std::optional<PlatformFailure> refused = stream->startFailure()) {
    // The platform turned the start down after accepting it, before any audio: the start failed,
    // whatever went out since; nothing changed that a restart could mend.
    host_.failCapture(std::string(session_.chain.madeByRestart
                                      ? text::kMicrophoneRestartFailedPrefix
                                      : text::kCouldNotStartMicrophonePrefix) +
                      refused->words);
    return;
  }
  restartAfterDeviceChange();
}

void MicrophoneSource::handleTapBuffer(const TapContext& context, const PCMBuffer& buffer,
                                       const AudioTime& when) {
  if (!host_.isActive() || host_.isPaused()) {
    return;
  }
  // The moment the buffer arrived: it says how old its audio is, and when the last frame came.
  const HostClock& clock = platform_.hostClock;
  const std::uint64_t convertStart = clock.nowHostTime();
  std::uint64_t convertEnd = 0;
  std::optional<ByteBuffer> pcm = context.normalizer->convert(buffer);
  if (context.latencyLog)
    convertEnd = clock.nowHostTime();
  if (!pcm) {
    return;  // neither counted nor framed
  }
  const CaptureTimes& times = context.times;
  std::optional<double> captured_ms;
  if (when.hostTimeValid) {
    captured_ms = millisecondsSince(clock, times.origin, when.hostTime);
  }
  const CaptureTimeline::Placement placement =
      context.timeline->place(captured_ms, millisecondsSince(clock, times.origin, convertStart),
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
      platform_.mainQueue.post([alive = host_.weakLifetime(), this] {
        if (auto keep = alive.lock()) {
          userSpeechStarted();
        }
      });
    }
  }

  bool firstFrames;
  bool takeTiming;
  {
    MutexLock lock(stateLock_);
    Counters& counters = shared_.counters;
    firstFrames = counters.framesEmitted == 0 && frames > 0;
    takeTiming = context.latencyLog && counters.buffersReceived % 10 == 0;
    counters.buffersReceived += 1;
    counters.framesEmitted += frames;
    if (frames > 0) {
      shared_.frameAt = convertStart;
    }
  }
  if (takeTiming && when.hostTimeValid && convertStart >= when.hostTime) {
    writer_.writeCaptureTiming(clock.secondsForHostTime(convertStart - when.hostTime) * 1000.0,
                               clock.secondsForHostTime(convertEnd - convertStart) * 1000.0);
  }
  if (context.hasDuplexPlayer && firstFrames) {
    writer_.enqueue({{"type", std::string("duplex")}, {"state", std::string(duplex_state::kReady)}},
                    false);
  }
}

void MicrophoneSource::userSpeechStarted() {
  mainThread_.assertCurrent();
  const std::unique_ptr<DuplexPlayer>& player = session_.chain.duplexPlayer;
  if (!session_.bargeIn || !player || !host_.isActive() || host_.isPaused()) {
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

void MicrophoneSource::stopChain() {
  Chain& chain = session_.chain;
  // The duplex player first: it plays through the stream's voice player.
  if (chain.duplexPlayer) {
    chain.duplexPlayer->stopAll();
    chain.duplexPlayer.reset();
  }
  if (chain.stream) {
    chain.stream->stop();
  }
}

void MicrophoneSource::pause() {
  mainThread_.assertCurrent();
  if (session_.chain.stream) {
    session_.chain.stream->pause();
  }
  microphoneFrames_.reset();
  duplexFrames_.reset();
}

bool MicrophoneSource::resumePaused() {
  mainThread_.assertCurrent();
  Chain& chain = session_.chain;
  if (!chain.stream) {
    return true;
  }
  try {
    chain.stream->resume();
  } catch (const PlatformError& error) {
    // The device or the sound server went away while paused: its reason, as a restart gives it.
    host_.failCapture(error.kind() == PlatformFailure::Kind::kUnavailable
                          ? std::string(text::kMicrophoneRestartFailedPrefix) + error.what()
                          : std::string(text::kCouldNotResumeMicrophone));
    return false;
  } catch (const std::exception&) {
    host_.failCapture(text::kCouldNotResumeMicrophone);
    return false;
  }
  if (std::exchange(chain.rebuiltWhilePaused, false)) {
    scheduleHealthCheck();
  }
  return true;
}

void MicrophoneSource::resumeStream() {
  mainThread_.assertCurrent();
  if (session_.chain.stream) {
    session_.chain.stream->resume();
  }
}

void MicrophoneSource::stop() {
  mainThread_.assertCurrent();
  starts_.advance();  // any pending health check belongs to a capture that has ended
  stopChain();
  microphoneFrames_.reset();
  duplexFrames_.reset();
  session_.chain.deviceChangeObservation.reset();
  session_.chain.stream.reset();
  session_ = Session{};
}

void MicrophoneSource::scheduleHealthCheck() {
  mainThread_.assertCurrent();
  platform_.mainQueue.postAfter(
      kHealthCheckDelay, [alive = host_.weakLifetime(), this, microphoneStart = starts_.current()] {
        if (auto keep = alive.lock()) {
          checkHealth(microphoneStart);
        }
      });
}

void MicrophoneSource::checkHealth(std::uint64_t microphoneStart) {
  mainThread_.assertCurrent();
  // A check whose start has been superseded (stop, new start, restart) says nothing.
  if (!starts_.isCurrent(microphoneStart)) {
    return;
  }
  if (!host_.isActive() || host_.isPaused()) {
    return;
  }
  const Counters now = counters();
  // Frames that stopped coming are audio that does not arrive, told once per stall.
  const bool stall = stalledSince(platform_.hostClock, lastFrameAt());
  if (stall && std::exchange(session_.stallReported, true)) {
    return;
  }
  const bool audioArrives = now.buffersReceived != 0 && now.framesEmitted != 0 && !stall;
  const bool duplex = session_.duplex;
  if (audioArrives && !duplex) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneAudioReaching);
  } else if (!audioArrives && duplex) {
    host_.failCapture(platform_.wording.voiceProcessingNoAudio);
  } else if (!audioArrives) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneNoBuffers);
  }
}

bool MicrophoneSource::checkStall() {
  mainThread_.assertCurrent();
  const std::optional<std::uint64_t> frameAt = lastFrameAt();
  // Told once per stall; frames coming back make the next stall news again.
  if (!stalledSince(platform_.hostClock, frameAt)) {
    session_.stallReported = session_.stallReported && !frameAt;
  } else if (session_.chain.stream && !std::exchange(session_.stallReported, true)) {
    if (session_.duplex) {
      host_.failCapture(platform_.wording.voiceProcessingNoAudio);
      return false;
    }
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneNoBuffers);
  }
  return true;
}

void MicrophoneSource::restartAfterDeviceChange() {
  if (!host_.isActive()) {
    return;
  }
  Chain& chain = session_.chain;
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
  stopChain();
  if (session_.duplex) {
    duplexFrames_.reset();
  }
  {
    // The check after the restart judges the new stream alone, in every mode.
    MutexLock lock(stateLock_);
    shared_ = SharedState{};
  }
  chain.stream.reset();
  starts_.advance();
  try {
    startStream(responses);
  } catch (const std::exception& error) {
    host_.failCapture(std::string(text::kMicrophoneRestartFailedPrefix) + error.what());
    return;
  }
  chain.madeByRestart = true;
  if (host_.pauseWanted()) {
    // Rebuilt while paused: it waits for the resume, which starts it and checks it.
    chain.stream->pause();
    chain.rebuiltWhilePaused = true;
    return;
  }
  scheduleHealthCheck();
  writer_.writeStatus(state::kCapturing, text::kMicrophoneRestarted);
}

void MicrophoneSource::forgetLastFrame() {
  MutexLock lock(stateLock_);
  shared_.frameAt.reset();
}

std::optional<std::uint64_t> MicrophoneSource::lastFrameAt() {
  MutexLock lock(stateLock_);
  return shared_.frameAt;
}

MicrophoneSource::Counters MicrophoneSource::counters() {
  MutexLock lock(stateLock_);
  return shared_.counters;
}

bool MicrophoneSource::hasStream() const {
  mainThread_.assertCurrent();
  return session_.chain.stream != nullptr;
}

bool MicrophoneSource::observesDeviceChanges() const {
  mainThread_.assertCurrent();
  return session_.chain.deviceChangeObservation != nullptr;
}

bool MicrophoneSource::hasDuplexPlayer() const {
  mainThread_.assertCurrent();
  return session_.chain.duplexPlayer != nullptr;
}

void MicrophoneSource::playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                                        std::int64_t packet) {
  mainThread_.assertCurrent();
  if (session_.chain.duplexPlayer) {
    session_.chain.duplexPlayer->play(pcm, rate, response, packet);
  }
}

void MicrophoneSource::stopDuplexResponse(std::int64_t response) {
  mainThread_.assertCurrent();
  if (session_.chain.duplexPlayer) {
    session_.chain.duplexPlayer->stop(response);
    return;
  }
  if (!session_.duplex || !host_.isActive()) {
    return;
  }
  // Response ids belong to the capture from its start: the stop holds for the player to come.
  const std::int64_t start_ns = platform_.clock.nowNanoseconds();
  DuplexPlayer::Responses& known = session_.responsesBeforePlayer;
  known.latest = std::max(known.latest, response);
  known.latestStopped = std::max(known.latestStopped, response);
  const std::int64_t end_ns = platform_.clock.nowNanoseconds();
  writer_.writeDuplex("stopped", response, std::nullopt,
                      static_cast<double>(end_ns - start_ns) / 1000000.0);
}

}  // namespace nimbel
