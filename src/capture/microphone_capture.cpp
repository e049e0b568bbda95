// The microphone: engine start with its tap, the health check after every start, and the
// restart after a device configuration change.

#include <chrono>

#include "audio/pcm16_normalizer.h"
#include "capture/capture_error.h"
#include "capture/capture_service.h"
#include "output/status_text.h"

namespace nimbel {

// What the tap needs, fixed when it is installed; the tap never reads the service's
// main-thread state, so the main thread can replace it while the tap runs.
struct CaptureService::TapContext {
  // Set only for a duplex start; otherwise it stays false and the tap skips both clock reads and
  // the timing line.
  bool latencyLog = false;
  std::shared_ptr<PCM16Normalizer> normalizer;
  // Points at a frame accumulator that is a member of the service, so it is valid only while the
  // service lives; the tap locks its weak pointer before using it.
  PCMFrameAccumulator* accumulator = nullptr;
  bool hasDuplexPlayer = false;
};

// Builds the chain in locals and stores it in the session only once the engine runs, so a throw on
// the way leaves the session's chain as it was. The restart catches what is thrown here and ends
// the capture.
void CaptureService::startMicrophone(DuplexPlayer::Responses responses) {
  const bool duplex = session_.duplex;
  std::shared_ptr<AudioEngine> engine = platform_.audioEngines.makeEngine();
  AudioInputNode& input = engine->inputNode();
  std::unique_ptr<DuplexPlayer> player;
  if (duplex) {
    // Must come before the format is read below: voice processing can change the input format, and
    // the normalizer has to match what the tap delivers.
    input.setVoiceProcessingEnabled(true);
    if (!input.isVoiceProcessingEnabled() || !engine->outputNode().isVoiceProcessingEnabled()) {
      throw CaptureError(CaptureError::Code::kVoiceProcessingUnavailable,
                         platform_.wording.voiceProcessingUnavailable);
    }
    input.setVoiceProcessingAGCEnabled(true);
    BoundedJSONWriter& writer = writer_;
    player = std::make_unique<DuplexPlayer>(
        *engine, platform_.mainQueue, platform_.clock,
        [&writer](std::string_view state, std::int64_t responseId,
                  std::optional<std::int64_t> playbackId, std::optional<double> elapsedMs) {
          writer.writeDuplex(state, responseId, playbackId, elapsedMs);
        },
        responses);
  }

  const AudioFormat format = input.outputFormat(0);
  // Written as a negation so that a NaN rate is refused along with zero and negative ones.
  if (!(format.sampleRateHz > 0.0)) {
    throw CaptureError(CaptureError::Code::kAudioFormatUnavailable);
  }
  std::optional<std::int64_t> inputChannel;
  // A duplex input with 3 channels is read from channel 0 alone; a mono input, or any input
  // outside duplex, leaves the choice empty.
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
  if (duplex) {
    context->accumulator = &duplexFrames_;
    context->latencyLog = platform_.environment.value(kLatencyLogVariable) == "true";
  } else {
    context->accumulator = &microphoneFrames_;
  }
  // The tap holds the service weakly because the service owns the engine that holds the tap; a
  // strong pointer would keep both alive forever.
  input.installTap(
      0, duplex ? kDuplexTapBufferSize_frames : kTapBufferSize_frames, format,
      [weak = weak_from_this(), context](const PCMBuffer& buffer, const AudioTime& when) {
        if (auto self = weak.lock()) {
          self->handleTapBuffer(*context, buffer, when);
        }
      });
  try {
    engine->start();
  } catch (...) {
    // The engine never reached the session, so no later stop would remove this tap.
    input.removeTap(0);
    throw;
  }

  MicrophoneChain& chain = session_.microphone;
  chain.duplexPlayer = std::move(player);
  chain.engine = engine;
  // Gives this start its own number. A health check must be scheduled after this point, or it
  // would carry a number already superseded.
  microphoneStarts_.advance();
  chain.configurationObserver = engine->observeConfigurationChanges(
      [weak = weak_from_this(), weakEngine = std::weak_ptr<AudioEngine>(engine)] {
        if (auto self = weak.lock()) {
          self->configurationChanged(weakEngine);
        }
      });
}

void CaptureService::configurationChanged(const std::weak_ptr<AudioEngine>& changed) {
  mainThread_.assertCurrent();
  // This strong reference also keeps the notifying engine alive until the restart returns,
  // although the restart drops the session's own.
  const auto engine = changed.lock();
  if (!engine || engine != session_.microphone.engine) {
    return;  // a notification from an engine that has since been replaced
  }
  restartMicrophoneAfterConfigurationChange();
}

// Runs for each tap buffer, using the fixed context and, under the lock, the shared counters.
// Buffers that arrive while paused are dropped before they count.
void CaptureService::handleTapBuffer(const TapContext& context, const PCMBuffer& buffer,
                                     const AudioTime& when) {
  if (!isActive() || isPaused()) {
    return;
  }
  std::uint64_t convertStart = 0;
  std::uint64_t convertEnd = 0;
  if (context.latencyLog)
    convertStart = platform_.hostClock.nowHostTime();
  std::optional<ByteBuffer> pcm = context.normalizer->convert(buffer);
  if (context.latencyLog)
    convertEnd = platform_.hostClock.nowHostTime();
  if (!pcm) {
    return;  // neither counted nor framed
  }
  const std::int64_t frames = context.accumulator->append(*pcm, "microphone", writer_);

  bool firstFrames;
  bool takeTiming;
  {
    MutexLock lock(stateLock_);
    Counters& counters = shared_.counters;
    // Tested before the counters grow, so it holds once per zeroing: with 0 frames so far and 2
    // returned it is true, and the next buffer sees 2. A restart zeroes the count, so "ready"
    // follows "recovering" again.
    firstFrames = counters.microphoneFramesEmitted == 0 && frames > 0;
    // Samples the 1st, 11th, 21st buffer and so on, as the count is read before it is raised.
    takeTiming = context.latencyLog && counters.microphoneBuffersReceived % 10 == 0;
    counters.microphoneBuffersReceived += 1;
    counters.microphoneFramesEmitted += frames;
  }
  // Host times are unsigned, so a buffer stamped later than the conversion start would wrap to a
  // huge age; it gets no timing line.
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

// Removes the tap first, then stops the player while its engine still exists, then the engine. The
// engine pointer and the observer stay in the chain for the caller to clear.
void CaptureService::stopMicrophoneChain() {
  MicrophoneChain& chain = session_.microphone;
  if (chain.engine) {
    chain.engine->inputNode().removeTap(0);
  }
  if (chain.duplexPlayer) {
    chain.duplexPlayer->stopAll();
    chain.duplexPlayer.reset();
  }
  if (chain.engine) {
    chain.engine->stop();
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
  // Both counts must be above zero: 40 buffers that yielded 0 frames still count as no audio.
  const bool audioArrives = now.microphoneBuffersReceived != 0 && now.microphoneFramesEmitted != 0;
  const bool duplex = session_.duplex;
  if (audioArrives && !duplex) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneAudioReaching);
  } else if (!audioArrives && duplex) {
    // Silence ends a duplex capture, while a plain one only gets a status line and runs on. Duplex
    // with audio writes nothing here, since the tap has already sent "ready".
    failCapture(platform_.wording.voiceProcessingNoAudio);
  } else if (!audioArrives) {
    writer_.writeStatus(state::kCapturing, platform_.wording.microphoneNoBuffers);
  }
}

void CaptureService::restartMicrophoneAfterConfigurationChange() {
  if (!isActive() || isPaused()) {
    return;  // the observation stays in place; the next change after resume restarts
  }
  MicrophoneChain& chain = session_.microphone;
  if (session_.duplex) {
    writer_.enqueue(
        {{"type", std::string("duplex")}, {"state", std::string(duplex_state::kRecovering)}},
        false);
  }
  chain.configurationObserver.reset();
  // Response ids belong to the capture: the new player keeps what the old one knew, so that a
  // stopped response stays silent on the new engine.
  DuplexPlayer::Responses responses;
  // Copied before the chain is stopped, because stopping destroys the player.
  if (chain.duplexPlayer) {
    responses = chain.duplexPlayer->responses();
  }
  stopMicrophoneChain();
  if (session_.duplex) {
    duplexFrames_.reset();
  }
  {
    // The check after the restart judges the new engine alone, in every mode.
    MutexLock lock(stateLock_);
    shared_.counters.microphoneBuffersReceived = 0;
    shared_.counters.microphoneFramesEmitted = 0;
  }
  chain.engine.reset();
  // The start below advances the number too, but only if it succeeds; this step retires the old
  // engine's pending check even when it throws.
  microphoneStarts_.advance();
  try {
    startMicrophone(responses);
  } catch (const std::exception& error) {
    failCapture(std::string(text::kMicrophoneRestartFailedPrefix) + error.what());
    return;
  }
  reportMicrophoneHealthAfterStartup();
  writer_.writeStatus(state::kCapturing, text::kMicrophoneRestarted);
}

}  // namespace nimbel
