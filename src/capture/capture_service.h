#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_source_host.h"
#include "capture/microphone_source.h"
#include "capture/system_audio_source.h"
#include "common/generation.h"
#include "common/thread_safety.h"
#include "control/capture_operations.h"
#include "output/bounded_json_writer.h"
#include "platform/capture_platform.h"

namespace nimbel {

// The one capture service of the process: the capture lifecycle (start, pause, resume, stop)
// with the microphone permission, the arbitration of pause and resume between the two sources,
// and the status lines that speak of both. The sources are its own: the microphone (with the
// duplex player of a voice-duplex capture) and the system audio; they report back through
// CaptureSourceHost.
//
// Threads, and what each owns (checked by clang's -Wthread-safety):
//   main thread   every operation and the deferred steps; owns `session_` (one capture's mode
//                 and pause request) and the pending stop report. Debug builds check it.
//   any thread    `shared_` and the capture generation, under stateLock_, which is held only
//                 around loads and stores, never nested, never around a call out.
// Each source keeps its own state by the same rules (see microphone_source.h and
// system_audio_source.h).
class CaptureService final : public CaptureOperations,
                             public CaptureSourceHost,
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

  // What a test may look at.
  struct Counters {
    std::int64_t microphoneBuffersReceived = 0;
    std::int64_t microphoneFramesEmitted = 0;
    std::int64_t systemAudioSamples = 0;
    std::int64_t systemAudioConversionFailures = 0;
    std::int64_t systemAudioFramesEmitted = 0;
  };
  Counters counters();  // any thread
  // Main thread.
  bool hasMicrophoneStream() const override;
  bool observesDeviceChanges() const;
  bool hasSystemStream() const;
  bool isPickerRegistered() const;

  static constexpr const char* kLatencyLogVariable = MicrophoneSource::kLatencyLogVariable;
  // The stall check looks at both sources this often while the capture runs.
  static constexpr std::chrono::milliseconds kStallCheckPeriod{250};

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

  // What every thread reads of the capture; under stateLock_. A start makes it afresh.
  struct SharedState {
    CaptureTimes times;
    Lifecycle lifecycle = Lifecycle::kIdle;
    // Set by a pause; cleared once the sources run again (after the resume that asked it).
    // The audio threads drop what arrives while it is set.
    bool audioHeld = false;
  };

  // One capture on the main thread; a start makes it afresh, a stop releases what it holds.
  struct Session {
    bool microphoneOnly = false;
    PauseRequest pause = PauseRequest::kResumed;
  };

  // The "stopped" line of a stop that still waits for its sources, with its message.
  struct StopReport {
    std::optional<std::string> message;
    bool written = false;
  };

  CaptureService(BoundedJSONWriter& writer, const CapturePlatform& platform,
                 std::unique_ptr<SerialQueue> systemAudioQueue);

  // CaptureSourceHost.
  bool isLiveCapture(std::uint64_t capture) override NIMBEL_EXCLUDES(stateLock_);
  std::optional<std::uint64_t> liveCapture() override NIMBEL_EXCLUDES(stateLock_);
  CaptureTimes captureTimes() override NIMBEL_EXCLUDES(stateLock_);
  std::shared_ptr<void> lifetime() override;
  std::weak_ptr<void> weakLifetime() override;
  bool pauseWanted() const override;
  void failCapture(const std::string& message) override;
  void writeBareStatus(const char* state) override;
  void systemStreamSettled() override;
  bool systemStreamStarted() override;

  // Main thread.
  Lifecycle lifecycle() NIMBEL_EXCLUDES(stateLock_);
  void setLifecycle(Lifecycle lifecycle) NIMBEL_REQUIRES(mainThread_) NIMBEL_EXCLUDES(stateLock_);
  void setAudioHeld(bool held) NIMBEL_REQUIRES(mainThread_) NIMBEL_EXCLUDES(stateLock_);

  // Deferred steps, main thread; each claims the thread itself.
  void startStep(std::uint64_t capture, bool microphoneOnly, bool granted);
  void stopStep(const std::shared_ptr<StopReport>& report);
  // Every kStallCheckPeriod while `capture` lives: reports a source whose frames have stopped.
  void checkAudioStalls(std::uint64_t capture);
  void scheduleStallCheck(std::uint64_t capture) NIMBEL_REQUIRES(mainThread_);

  // Main thread. The rest of the start once permission is granted and the capture runs: the
  // microphone, then the picker unless `microphoneOnly`.
  void startSources(bool microphoneOnly) NIMBEL_REQUIRES(mainThread_);
  // Writes `report` unless it has been written already.
  void writeStopReport(StopReport& report);
  // Main thread. Brings the current system stream to the state the host last asked for, one
  // stop or start at a time; once it is there, answers the pause or resume that waits for it.
  void settleSystemStream() NIMBEL_REQUIRES(mainThread_);

  BoundedJSONWriter& writer_;  // any thread
  const CapturePlatform platform_;

  const ThreadRole mainThread_{};
  Mutex stateLock_;

  SharedState shared_ NIMBEL_GUARDED_BY(stateLock_);
  // Numbers each capture, so that a deferred step or platform answer acts only for the capture
  // that was live when it was scheduled or arrived (read by the picker's thread too).
  Generation captures_ NIMBEL_GUARDED_BY(stateLock_);

  Session session_ NIMBEL_GUARDED_BY(mainThread_);
  // The last stop's report while it is not written: a start writes it before its own first
  // line, so that a quick stop and start never shows the old capture's end inside the new one.
  std::shared_ptr<StopReport> pendingStopReport_ NIMBEL_GUARDED_BY(mainThread_);

  MicrophoneSource microphone_;
  SystemAudioSource systemAudio_;
};

}  // namespace nimbel
