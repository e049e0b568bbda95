#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_timeline.h"
#include "audio/pcm16_normalizer.h"
#include "audio/pcm_frame_accumulator.h"
#include "common/generation.h"
#include "common/thread_safety.h"
#include "control/capture_operations.h"
#include "duplex/duplex_player.h"
#include "output/bounded_json_writer.h"
#include "platform/capture_platform.h"

namespace nimbel {

// The one capture service of the process: the capture lifecycle (start, pause, resume, stop),
// the microphone with its health check and its restart after a device change, and the duplex
// player of a voice-duplex capture.
//
// Threads, and what each owns (checked by clang's -Wthread-safety):
//   main thread   every operation, the deferred steps, timers and the device-change
//                 restart; owns `session_` (one capture's state), the generations of microphone
//                 starts and streams, and the pending stop report. Debug builds check it.
//   tap thread    the microphone tap; owns nothing but its TapContext, fixed when installed.
//   system-audio queue  every sample buffer; owns `systemQueueState_` (the converter).
//   any thread    `shared_` and the capture generation, under stateLock_, which is held only
//                 around loads and stores, never nested, never around a call out; the
//                 accumulators, which keep append and reset apart themselves.
class CaptureService final : public CaptureOperations,
                             public ContentPickerObserver,
                             public std::enable_shared_from_this<CaptureService> {
 public:
  // Main thread, before any command; that thread is the main thread from then on. Writes
  // nothing and starts nothing. System-audio sample buffers are handled on `systemAudioQueue`,
  // which the process entry makes.
  static std::shared_ptr<CaptureService> create(BoundedJSONWriter& writer,
                                                const CapturePlatform& platform,
                                                std::unique_ptr<SerialQueue> systemAudioQueue);
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // CaptureOperations, main thread (isActive and isPaused: any thread).
  void start(bool consentConfirmed, bool microphoneOnly, bool duplex,
             StartOptions options) override;
  void presentContentPicker() override;
  void pause() override;
  void resume() override;
  void stop(bool reportStatus, std::optional<std::string> message) override;
  bool isActive() override NIMBEL_EXCLUDES(stateLock_);
  bool isPaused() override NIMBEL_EXCLUDES(stateLock_);
  bool hasDuplexPlayer() override;
  void playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                        std::int64_t packet) override;
  // Outside a voice-duplex capture it does nothing; before the capture's player exists the stop
  // is kept for it and answered as the player would.
  void stopDuplexResponse(std::int64_t response) override;
  // Main thread, posted by the tap: the user is speaking (an onset, or every 100 ms while an
  // utterance goes on). With barge-in asked for, a response playing now gets its one
  // "barge-in" line.
  void userSpeechStarted();

  // Picker answers, on a platform thread.
  void contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) override;
  void contentPickerDidCancel() override;
  void contentPickerStartDidFail(const std::string& description) override;
  // System-audio queue. A sample buffer of the stream numbered `stream`; only the stream the
  // capture currently takes its system audio from is heard, any other's buffers are dropped.
  void streamDidOutput(std::uint64_t stream, const SampleBuffer& buffer);

  // What a test may look at.
  struct Counters {
    std::int64_t microphoneBuffersReceived = 0;
    std::int64_t microphoneFramesEmitted = 0;
    std::int64_t systemAudioSamples = 0;
    std::int64_t systemAudioConversionFailures = 0;
    std::int64_t systemAudioFramesEmitted = 0;
  };
  Counters counters() NIMBEL_EXCLUDES(stateLock_);  // any thread
  // Main thread.
  bool hasMicrophoneStream() const;
  bool observesDeviceChanges() const;
  bool hasSystemStream() const;
  bool isPickerRegistered() const;

  static constexpr std::uint32_t kDuplexTapBufferSize_frames = 960;
  static constexpr std::uint32_t kTapBufferSize_frames = 4096;
  static constexpr std::chrono::milliseconds kMicrophoneHealthCheckDelay{4000};
  static constexpr const char* kLatencyLogVariable = "TESSARO_VOICE_LATENCY_LOG";
  static constexpr std::chrono::milliseconds kPickerPresentationDelay{250};
  static constexpr std::chrono::milliseconds kSystemAudioFlowCheckDelay{3000};
  // A source that has delivered frames and then delivers none for this long is reported as
  // audio that does not arrive; looked at every kStallCheckPeriod while the capture runs.
  static constexpr std::chrono::milliseconds kStallAfter{2000};
  static constexpr std::chrono::milliseconds kStallCheckPeriod{250};
  // How long a system stream's stop for want of its platform service (a sound server gone)
  // waits before it is reported, so that the microphone's verdict on the same event comes first.
  static constexpr std::chrono::milliseconds kServiceLossVerdictDelay{500};
  // Audio older than the writer's backlog of frames when it arrives is not sent as new.
  static constexpr double kMicrophoneStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 100.0;
  static constexpr double kDuplexStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 20.0;
  static constexpr double kSystemStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 100.0;

 private:
  // Where a capture stands. Transitions, all on the main thread under stateLock_:
  //   kIdle -> kAwaitingPermission                      start
  //   kAwaitingPermission -> kRunning                   permission granted, not paused
  //   kAwaitingPermission -> kGrantedWhilePaused        permission granted while paused
  //   kGrantedWhilePaused -> kRunning                   resume
  //   any -> kIdle                                      stop, and every failure (via stop)
  enum class Lifecycle {
    kIdle,                // no capture: audio is dropped, deferred steps end silently
    kAwaitingPermission,  // started; the microphone permission answer has not come
    kGrantedWhilePaused,  // granted while paused: the sources start on resume
    kRunning,             // the sources have been started
  };

  // The host's last word on pausing, and whether its status line still waits for the system
  // stream to get there. A start begins kResumed.
  enum class PauseRequest {
    kResumed,           // no "pause" since the start, or a "resume" after it
    kResumeAnswerOwed,  // resumed; "capturing" once the stream runs again
    kPaused,            // paused, and answered
    kPauseAnswerOwed,   // paused; "paused" once the stream has stopped
  };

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

  // How a capture's frames are timed: fixed by its start.
  struct CaptureTimes {
    bool stamped = false;      // frames carry "captureTimeMs"
    std::uint64_t origin = 0;  // host time of the start, from which the times count
  };

  // What every thread reads of the capture; under stateLock_. A start makes it afresh.
  struct SharedState {
    CaptureTimes times;
    Lifecycle lifecycle = Lifecycle::kIdle;
    // Set by a pause; cleared once the sources run again (after the resume that asked it).
    // The audio threads drop what arrives while it is set.
    bool audioHeld = false;
    // The number of the stream whose sample buffers the capture takes; 0 when none.
    std::uint64_t systemAudioStream = 0;
    Counters counters;  // the health counters of the microphone and the system audio
    bool systemAudioFlowReported = false;
    // Host time of the last frame each source produced; nothing before its first frame (of
    // this capture, this microphone start, this resume), so that a stall is judged only on
    // audio that flowed.
    std::optional<std::uint64_t> microphoneFrameAt;
    std::optional<std::uint64_t> systemFrameAt;
  };

  // The microphone chain of a capture; main thread.
  struct MicrophoneChain {
    std::shared_ptr<MicrophoneStream> stream;
    std::unique_ptr<DeviceChangeObservation> deviceChangeObservation;
    std::unique_ptr<DuplexPlayer> duplexPlayer;
    // The stream was made by a restart after a device change, not by the capture's start: a
    // start the platform turns down later is reported with the restart's words.
    bool madeByRestart = false;
    // The stream was rebuilt while paused: the resume starts it and schedules its health check.
    bool rebuiltWhilePaused = false;
  };
  // The system-audio chain of a capture; main thread.
  struct SystemAudioChain {
    bool pickerRegistered = false;
    SystemStream stream;
    // A source chosen while paused, whose stream starts on resume.
    std::shared_ptr<ContentFilter> pausedSelection;
  };
  // One capture on the main thread; a start makes it afresh, a stop releases what it holds.
  struct Session {
    bool microphoneOnly = false;
    bool duplex = false;
    std::string askingApplication;  // the host's "appName", for the picker's title
    PauseRequest pause = PauseRequest::kResumed;
    MicrophoneChain microphone;
    SystemAudioChain systemAudio;
    // What a voice-duplex capture knows of its responses before its player exists (stops sent
    // while the permission answer or a resume is awaited); its first player starts from it.
    DuplexPlayer::Responses responsesBeforePlayer;
    // Whether the stall of each source has been told; cleared once its frames come back.
    bool microphoneStallReported = false;
    bool systemStallReported = false;
    // The host asked for barge-in lines (voice-duplex only); the last response one was written
    // for.
    bool bargeIn = false;
    std::int64_t bargeInResponse = 0;

    bool pauseWanted() const {
      return pause == PauseRequest::kPaused || pause == PauseRequest::kPauseAnswerOwed;
    }
  };

  // The system-audio queue's own: made there from the first buffer of each stream, and
  // cleared there by a task the stop posts, so the converter is never released while in use.
  struct SystemQueueState {
    std::shared_ptr<PCM16Normalizer> converter;
    std::uint64_t converterStream = 0;  // the stream the converter and pending bytes belong to
    CaptureTimeline timeline{kSystemStaleAfter_ms};
  };

  // The "stopped" line of a stop that still waits for its sources, with its message.
  struct StopReport {
    std::optional<std::string> message;
    bool written = false;
  };

  // What the tap needs, fixed when it is installed.
  struct TapContext;

  CaptureService(BoundedJSONWriter& writer, const CapturePlatform& platform,
                 std::unique_ptr<SerialQueue> systemAudioQueue);

  // Any thread. Whether `capture` is the capture running now: a deferred step or platform
  // answer for a capture that has ended (even if a newer one runs) must end silently.
  bool isLiveCapture(std::uint64_t capture) NIMBEL_EXCLUDES(stateLock_);
  // Any thread. The number of the running capture, or nothing when idle.
  std::optional<std::uint64_t> liveCapture() NIMBEL_EXCLUDES(stateLock_);
  // Main thread.
  Lifecycle lifecycle() NIMBEL_EXCLUDES(stateLock_);
  void setLifecycle(Lifecycle lifecycle) NIMBEL_REQUIRES(mainThread_) NIMBEL_EXCLUDES(stateLock_);
  void setAudioHeld(bool held) NIMBEL_REQUIRES(mainThread_) NIMBEL_EXCLUDES(stateLock_);
  void setSystemAudioStream(std::uint64_t stream) NIMBEL_REQUIRES(mainThread_)
      NIMBEL_EXCLUDES(stateLock_);

  // Deferred steps, main thread; each claims the thread itself.
  void startStep(std::uint64_t capture, bool microphoneOnly, bool granted);
  void stopStep(const std::shared_ptr<StopReport>& report);
  void checkMicrophoneHealth(std::uint64_t microphoneStart);
  // Every kStallCheckPeriod while `capture` lives: reports a source whose frames have stopped.
  void checkAudioStalls(std::uint64_t capture);
  void scheduleStallCheck(std::uint64_t capture) NIMBEL_REQUIRES(mainThread_);
  // Whether the source's last frame is older than kStallAfter; false before its first frame.
  bool stalled(const std::optional<std::uint64_t>& frameAt) const;
  // Milliseconds from `origin` to `hostTime` on the host clock, negative before it.
  double millisecondsSince(std::uint64_t origin, std::uint64_t hostTime) const;
  void devicesChanged(const std::weak_ptr<MicrophoneStream>& changed);
  void systemStreamChanged(std::uint64_t capture, std::shared_ptr<CaptureStream> stream,
                           bool started, std::optional<PlatformFailure> error);
  void startSystemStream(std::uint64_t capture, std::shared_ptr<ContentFilter> filter);
  void systemStreamStarted(std::uint64_t capture, SystemStream started,
                           std::optional<PlatformFailure> error);
  void checkSystemAudioFlow(std::weak_ptr<CaptureStream> watched);
  void systemStreamStopped(std::uint64_t stopped, const PlatformFailure& failure);
  // The "still active" line of a stream that stopped, unless the capture has ended since or
  // the microphone is gone too.
  void reportSystemStreamStopped(std::uint64_t capture, const std::string& description);
  void reportPickerStartFailure(std::uint64_t capture, const std::string& description);
  void showContentPicker();

  // Main thread. The rest of the start once permission is granted and the capture runs: the
  // microphone, then the picker unless `microphoneOnly`.
  void startSources(bool microphoneOnly) NIMBEL_REQUIRES(mainThread_);
  // Writes `report` unless it has been written already.
  void writeStopReport(StopReport& report);
  // Main thread. Brings the current stream to the state the host last asked for, one stop or
  // start at a time; once it is there, answers the pause or resume that waits for it.
  void settleSystemStream() NIMBEL_REQUIRES(mainThread_);
  // Main thread. Asks the current stream to start or stop; systemStreamChanged() has the answer.
  void changeSystemStream(bool start) NIMBEL_REQUIRES(mainThread_);
  // Main thread. Lets go of the current stream, stopping it if it may run.
  void dropSystemStream() NIMBEL_REQUIRES(mainThread_);
  // Main thread. A denial gets the platform's denial text, any other failure its own words.
  void reportSystemStreamStartFailure(const PlatformFailure& failure);
  // Stops a stream the service no longer holds, ignoring the answer.
  static void stopQuietly(const std::shared_ptr<CaptureStream>& stream);

  // Main thread. Builds and starts the microphone stream for the current mode; a duplex player
  // starts from `responses`, what the capture's earlier player knew (a new capture knows
  // nothing). Throws the failure (CaptureError, PlatformError or
  // DuplexPlayer::OutputFormatUnavailable), leaving the stream, player and observation fields
  // as they were.
  void startMicrophone(DuplexPlayer::Responses responses = {}) NIMBEL_REQUIRES(mainThread_);
  // Main thread. Schedules the health check of the microphone start that just succeeded.
  void reportMicrophoneHealthAfterStartup() NIMBEL_REQUIRES(mainThread_);
  // Main thread. Tears the microphone chain down and builds it again after a device change,
  // also while paused (the new stream then waits, paused, for the resume), so that a device or
  // sound server that went away is reported when it goes.
  void restartMicrophoneAfterDeviceChange() NIMBEL_REQUIRES(mainThread_);
  // Cuts off and drops the duplex player, and stops the stream (its tap with it), which stays
  // in the session for the caller to release.
  void stopMicrophoneChain() NIMBEL_REQUIRES(mainThread_);
  // Resumes the paused stream, if there is one, with the health check of a stream rebuilt
  // while paused; on failure ends the capture with its error and returns false.
  bool resumePausedMicrophone() NIMBEL_REQUIRES(mainThread_);
  // Writes the error, then ends the capture without a "stopped" line.
  void failCapture(const std::string& message) NIMBEL_REQUIRES(mainThread_);
  void writeBareStatus(const char* state);
  // Tap thread: one recorded buffer through conversion, framing and the counters.
  void handleTapBuffer(const TapContext& context, const PCMBuffer& buffer, const AudioTime& when)
      NIMBEL_EXCLUDES(stateLock_);
  // System-audio queue: lets go of the converter and the pending frame of the last capture.
  void clearSystemAudioQueueState();

  BoundedJSONWriter& writer_;  // any thread
  const CapturePlatform platform_;
  const std::unique_ptr<SerialQueue> systemAudioQueue_;
  // Any thread: appended on the tap thread (microphone, duplex) or the system-audio queue,
  // emptied on the main thread or the system-audio queue.
  PCMFrameAccumulator microphoneFrames_{3200};
  PCMFrameAccumulator duplexFrames_{640};
  PCMFrameAccumulator systemFrames_{3200};

  const ThreadRole mainThread_{};
  const QueueRole systemAudioQueueRole_{};
  Mutex stateLock_;

  SharedState shared_ NIMBEL_GUARDED_BY(stateLock_);
  // Numbers each capture, so that a deferred step or platform answer acts only for the capture
  // that was live when it was scheduled or arrived (read by the picker's thread too).
  Generation captures_ NIMBEL_GUARDED_BY(stateLock_);

  Session session_ NIMBEL_GUARDED_BY(mainThread_);
  // Each microphone start and teardown, so that a health check acts only for its own start.
  Generation microphoneStarts_ NIMBEL_GUARDED_BY(mainThread_);
  // Numbers each system stream made, so that its buffers and its stop are told apart.
  Generation streams_ NIMBEL_GUARDED_BY(mainThread_);
  // The last stop's report while it is not written: a start writes it before its own first
  // line, so that a quick stop and start never shows the old capture's end inside the new one.
  std::shared_ptr<StopReport> pendingStopReport_ NIMBEL_GUARDED_BY(mainThread_);

  SystemQueueState systemQueueState_ NIMBEL_GUARDED_BY(systemAudioQueueRole_);
};

}  // namespace nimbel
