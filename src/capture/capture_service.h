#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/pcm16_normalizer.h"
#include "audio/pcm_frame_accumulator.h"
#include "control/capture_operations.h"
#include "duplex/duplex_player.h"
#include "output/bounded_json_writer.h"
#include "platform/capture_platform.h"

namespace nimbel {

// The one capture service of the process: the capture lifecycle (start, pause, resume, stop),
// the microphone with its health check and its restart after a device change, and the duplex
// player of a voice-duplex capture.
//
// Threads: every operation runs on the main thread, as do the deferred steps, timers and the
// configuration-change restart. The microphone tap runs on the engine's thread and touches only
// the flags and counters under stateLock_, its own context and the accumulators. stateLock_ is
// held only around loads and stores of those fields, never nested, never around a call out.
class CaptureService final : public CaptureOperations,
                             public ContentPickerObserver,
                             public std::enable_shared_from_this<CaptureService> {
 public:
  // Main thread, before any command. Writes nothing and starts nothing. System-audio sample
  // buffers are handled on `systemAudioQueue`, which the process entry makes.
  static std::shared_ptr<CaptureService> create(BoundedJSONWriter& writer,
                                                const CapturePlatform& platform,
                                                std::unique_ptr<SerialQueue> systemAudioQueue);
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // CaptureOperations, main thread.
  void start(bool consentConfirmed, bool microphoneOnly, bool duplex, bool bargeIn) override;
  void presentContentPicker() override;
  void pause() override;
  void resume() override;
  void stop(bool reportStatus, std::optional<std::string> message) override;
  bool isActive() override;
  bool isPaused() override;
  bool hasDuplexPlayer() override { return duplexPlayer_ != nullptr; }
  void playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                        std::int64_t packet) override;
  // Outside a voice-duplex capture it does nothing; before the capture's player exists the stop
  // is kept for it and answered as the player would.
  void stopDuplexResponse(std::int64_t response) override;
  // Main thread, posted by the tap: the user is speaking (an onset, or every 100 ms while an
  // utterance goes on). With barge-in asked for, a response playing now gets its one
  // "barge-in" line.
  void userSpeechStarted();

  // Main thread. Builds and starts the microphone engine for the current mode; a duplex player
  // starts from `responses`, what the capture's earlier player knew (a new capture knows
  // nothing). Throws the failure (CaptureError, PlatformError or
  // DuplexPlayer::OutputFormatUnavailable), leaving the engine, player and observation fields
  // as they were.
  void startMicrophone(DuplexPlayer::Responses responses = {});
  // Main thread. Schedules the health check of the microphone start that just succeeded.
  void reportMicrophoneHealthAfterStartup();
  // Main thread. Tears the microphone chain down and builds it again after a device change.
  void restartMicrophoneAfterConfigurationChange();

  // Picker answers, on a platform thread.
  void contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) override;
  void contentPickerDidCancel() override;
  void contentPickerStartDidFail(const std::string& description) override;
  // System-audio queue. A sample buffer of the stream numbered `stream`; only the stream the
  // capture currently takes its system audio from is heard, any other's buffers are dropped.
  void streamDidOutput(std::uint64_t stream, const SampleBuffer& buffer);

  // What a test may look at; main thread.
  struct Counters {
    std::int64_t microphoneBuffersReceived = 0;
    std::int64_t microphoneFramesEmitted = 0;
    std::int64_t systemAudioSamples = 0;
    std::int64_t systemAudioConversionFailures = 0;
    std::int64_t systemAudioFramesEmitted = 0;
  };
  Counters counters();
  bool hasMicrophoneEngine() const { return microphoneEngine_ != nullptr; }
  bool observesConfigurationChanges() const { return microphoneConfigurationObserver_ != nullptr; }
  bool hasSystemStream() const { return systemStream_.stream != nullptr; }
  bool isPickerRegistered() const { return pickerRegistered_; }
  PCMFrameAccumulator& microphoneFrames() { return microphoneFrames_; }
  PCMFrameAccumulator& duplexFrames() { return duplexFrames_; }
  PCMFrameAccumulator& systemFrames() { return systemFrames_; }

  static constexpr std::uint32_t kDuplexTapBufferSize_frames = 960;
  static constexpr std::uint32_t kTapBufferSize_frames = 4096;
  static constexpr std::chrono::milliseconds kMicrophoneHealthCheckDelay{4000};
  static constexpr const char* kLatencyLogVariable = "TESSARO_VOICE_LATENCY_LOG";
  static constexpr std::chrono::milliseconds kPickerPresentationDelay{250};
  static constexpr std::chrono::milliseconds kSystemAudioFlowCheckDelay{3000};

 private:
  // A system-audio stream with the relays of its sample buffers and of its own stop, which
  // name it by its number, so that what a stream other than the current one says is told apart.
  struct SystemStream {
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureStreamDelegate> stopRelay;
    std::shared_ptr<CaptureStreamOutput> outputRelay;
    std::shared_ptr<ContentFilter> filter;  // what the user chose
    std::uint64_t number = 0;
    bool running = false;   // started, and not stopped by a pause since
    bool changing = false;  // a pause's stop or a resume's start is in flight
  };

  // Where the start sequence of the current capture stands.
  enum class StartPhase {
    kAwaitingPermission,
    kGrantedWhilePaused,  // the sources start on resume
    kSourcesStarted,
  };

  CaptureService(BoundedJSONWriter& writer, const CapturePlatform& platform,
                 std::unique_ptr<SerialQueue> systemAudioQueue);

  // The "stopped" line of a stop that still waits for its sources, with its message.
  struct StopReport {
    std::optional<std::string> message;
    bool written = false;
  };

  // Any thread. Whether `capture` is the capture running now: a deferred step or platform
  // answer for a capture that has ended (even if a newer one runs) must end silently.
  bool isLiveCapture(std::uint64_t capture);
  // Any thread. The number of the running capture, or nothing when idle.
  std::optional<std::uint64_t> liveCapture();

  // Deferred steps, main thread.
  void startStep(std::uint64_t capture, bool microphoneOnly, bool granted);
  // Main thread. The rest of the start once permission is granted and the capture runs: the
  // microphone, then the picker unless `microphoneOnly`.
  void startSources(bool microphoneOnly);
  void stopStep(const std::shared_ptr<StopReport>& report);
  // Writes `report` unless it has been written already.
  void writeStopReport(StopReport& report);
  void checkMicrophoneHealth(std::uint64_t microphoneStart);
  // Main thread. Brings the current stream to the state the host last asked for, one stop or
  // start at a time; once it is there, answers the pause or resume that waits for it.
  void settleSystemStream();
  // Main thread. The answer of a stop or start asked by settleSystemStream(); it belongs to its
  // capture and its stream and ends silently once either has gone.
  void systemStreamChanged(std::uint64_t capture, std::shared_ptr<CaptureStream> stream,
                           bool started, std::optional<PlatformFailure> error);
  // Main thread. Lets go of the current stream, stopping it if it may run.
  void dropSystemStream();
  void startSystemStream(std::uint64_t capture, std::shared_ptr<ContentFilter> filter);
  void systemStreamStarted(std::uint64_t capture, SystemStream started,
                           std::optional<PlatformFailure> error);
  // Main thread. A denial gets the platform's denial text, any other failure its own words.
  void reportSystemStreamStartFailure(const PlatformFailure& failure);
  void checkSystemAudioFlow(std::weak_ptr<CaptureStream> watched);
  void systemStreamStopped(std::uint64_t stopped, const std::string& description);
  void reportPickerStartFailure(std::uint64_t capture, const std::string& description);
  // Stops a stream the service no longer holds, ignoring the answer.
  static void stopQuietly(const std::shared_ptr<CaptureStream>& stream);

  // Removes the tap, cuts off and drops the duplex player, and stops the engine, which stays
  // in microphoneEngine_ for the caller to release.
  void stopMicrophoneChain();
  // Starts the paused engine again, if there is one; on failure ends the capture with its
  // error and returns false.
  bool restartPausedEngine();
  // Writes the error, then ends the capture without a "stopped" line.
  void failCapture(const std::string& message);
  void writeBareStatus(const char* state);
  // Engine thread: one recorded buffer through conversion, framing and the counters.
  struct TapContext;
  void handleTapBuffer(const TapContext& context, const PCMBuffer& buffer, const AudioTime& when);

  BoundedJSONWriter& writer_;
  const CapturePlatform platform_;

  PCMFrameAccumulator microphoneFrames_{3200};
  PCMFrameAccumulator duplexFrames_{640};
  PCMFrameAccumulator systemFrames_{3200};
  const std::unique_ptr<SerialQueue> systemAudioQueue_;

  // Guards the fields below it up to the marker.
  std::mutex stateLock_;
  bool active_ = false;
  bool paused_ = false;
  std::int64_t systemAudioSamples_ = 0;
  std::int64_t systemAudioConversionFailures_ = 0;
  std::int64_t systemAudioFramesEmitted_ = 0;
  bool systemAudioFlowReported_ = false;
  std::int64_t microphoneBuffersReceived_ = 0;
  std::int64_t microphoneFramesEmitted_ = 0;
  // Numbers each capture, so that a deferred step or platform answer acts only for the capture
  // that was live when it was scheduled or arrived (read by the picker's thread too).
  std::uint64_t captureNumber_ = 0;
  // The number of the stream whose sample buffers the capture takes; 0 when none.
  std::uint64_t systemAudioStream_ = 0;
  // End of the fields under stateLock_.

  // Main thread.
  bool pickerRegistered_ = false;
  std::unique_ptr<ConfigurationObservation> microphoneConfigurationObserver_;
  std::shared_ptr<AudioEngine> microphoneEngine_;
  bool microphoneOnly_ = false;
  bool duplex_ = false;
  // Main thread. The host asked for barge-in lines; the last response one was written for.
  bool bargeIn_ = false;
  std::int64_t bargeInResponse_ = 0;
  std::unique_ptr<DuplexPlayer> duplexPlayer_;
  // What a voice-duplex capture knows of its responses before its player exists (stops sent
  // while the permission answer or a resume is awaited); its first player starts from it.
  DuplexPlayer::Responses responsesBeforePlayer_;
  SystemStream systemStream_;
  std::uint64_t streamNumber_ = 0;  // the last number given to a stream
  // The host's last word on pausing: set by "pause", cleared by "resume" and by a start.
  // paused_ is the gate the audio threads read; it stays set after a resume until the sources
  // run again.
  bool pauseWanted_ = false;
  // An accepted "pause" or "resume" whose status line waits for the stream to settle.
  bool pauseAnswerOwed_ = false;
  // A source chosen while paused, whose stream starts on resume.
  std::shared_ptr<ContentFilter> pausedSelection_;
  StartPhase startPhase_ = StartPhase::kAwaitingPermission;
  // The last stop's report while it is not written: a start writes it before its own first
  // line, so that a quick stop and start never shows the old capture's end inside the new one.
  std::shared_ptr<StopReport> pendingStopReport_;

  // Belongs to the system-audio queue: made there from the first buffer of each stream, and
  // cleared there by a task the stop posts, so it is never released while in use.
  std::shared_ptr<PCM16Normalizer> systemConverter_;
  // The system-audio queue's too: the stream the converter and the pending system bytes belong to.
  std::uint64_t systemConverterStream_ = 0;
  // Numbers each microphone start and teardown, so a health check acts only for its own start.
  std::uint64_t microphoneStartNumber_ = 0;
};

}  // namespace nimbel
