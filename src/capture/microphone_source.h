#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/capture_timeline.h"
#include "audio/pcm_frame_accumulator.h"
#include "capture/capture_source_host.h"
#include "common/generation.h"
#include "common/thread_safety.h"
#include "duplex/duplex_player.h"
#include "output/bounded_json_writer.h"
#include "platform/capture_platform.h"

namespace nimbel {

// The microphone of a capture: its stream with the tap, the duplex player of a voice-duplex
// capture, the health check after every start, the stall check, and the restart after a device
// change.
//
// Threads, and what each owns (checked by clang's -Wthread-safety):
//   main thread   every call but the tap; owns `chain_` and the capture's mode, the generation
//                 of microphone starts, and the stall flag. Debug builds check it.
//   tap thread    the tap; owns nothing but its TapContext, fixed when installed.
//   any thread    `shared_` (counters, last frame time) under stateLock_, held only around loads
//                 and stores; the accumulators, which keep append and reset apart themselves.
class MicrophoneSource {
 public:
  struct Counters {
    std::int64_t buffersReceived = 0;
    std::int64_t framesEmitted = 0;
  };

  static constexpr std::uint32_t kDuplexTapBufferSize_frames = 960;
  static constexpr std::uint32_t kTapBufferSize_frames = 4096;
  static constexpr std::chrono::milliseconds kHealthCheckDelay{4000};
  static constexpr const char* kLatencyLogVariable = "TESSARO_VOICE_LATENCY_LOG";
  // Audio older than the writer's backlog of frames when it arrives is not sent as new.
  static constexpr double kMicrophoneStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 100.0;
  static constexpr double kDuplexStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 20.0;

  // `host` owns this source and outlives it; `platform` is the host's.
  MicrophoneSource(CaptureSourceHost& host, BoundedJSONWriter& writer,
                   const CapturePlatform& platform);
  MicrophoneSource(const MicrophoneSource&) = delete;
  MicrophoneSource& operator=(const MicrophoneSource&) = delete;

  // Main thread, at a capture's start, while nothing of it runs: forgets the last capture.
  void beginCapture(bool duplex, bool bargeIn) NIMBEL_EXCLUDES(stateLock_);
  // Main thread. Builds and starts the stream for the capture's mode; a duplex player starts
  // from what the capture knew of its responses before. Throws the failure (CaptureError,
  // PlatformError or DuplexPlayer::OutputFormatUnavailable), leaving nothing started.
  void start();
  // Main thread. Schedules the health check of the start that just succeeded.
  void scheduleHealthCheck();
  // Main thread. Pauses the stream, then empties the accumulators: once paused no tap call
  // runs, so nothing recorded before the pause lands in them after.
  void pause();
  // Main thread. Resumes the paused stream, if there is one, with the health check of a stream
  // rebuilt while paused; on failure ends the capture with its error and returns false.
  bool resumePaused();
  // Main thread. Resumes the stream, if there is one; throws the platform's failure.
  void resumeStream();
  // Main thread, at a capture's stop: tears everything down; the counters stay.
  void stop();
  // Main thread. Reports a stall of the frames once; false when that ended the capture.
  bool checkStall() NIMBEL_EXCLUDES(stateLock_);
  // Any thread: nothing flows now (a pause), so stalls are judged again from the next frame.
  void forgetLastFrame() NIMBEL_EXCLUDES(stateLock_);

  // Main thread.
  bool hasStream() const;
  bool observesDeviceChanges() const;
  bool hasDuplexPlayer() const;
  void playDuplexPacket(ByteBuffer pcm, std::int64_t rate, std::int64_t response,
                        std::int64_t packet);
  // Outside a voice-duplex capture it does nothing; before the capture's player exists the stop
  // is kept for it and answered as the player would.
  void stopDuplexResponse(std::int64_t response);
  // Main thread, posted by the tap: the user is speaking (an onset, or every 100 ms while an
  // utterance goes on). With barge-in asked for, a response playing now gets its one
  // "barge-in" line.
  void userSpeechStarted();

  Counters counters() NIMBEL_EXCLUDES(stateLock_);  // any thread

 private:
  // The stream and what hangs on it; main thread.
  struct Chain {
    std::shared_ptr<MicrophoneStream> stream;
    std::unique_ptr<DeviceChangeObservation> deviceChangeObservation;
    std::unique_ptr<DuplexPlayer> duplexPlayer;
    // The stream was made by a restart after a device change, not by the capture's start: a
    // start the platform turns down later is reported with the restart's words.
    bool madeByRestart = false;
    // The stream was rebuilt while paused: the resume starts it and schedules its health check.
    bool rebuiltWhilePaused = false;
  };

  // The capture's microphone on the main thread; a start makes it afresh, a stop releases it.
  struct Session {
    bool duplex = false;
    Chain chain;
    // What a voice-duplex capture knows of its responses before its player exists (stops sent
    // while the permission answer or a resume is awaited); its first player starts from it.
    DuplexPlayer::Responses responsesBeforePlayer;
    // Whether the stall has been told; cleared once frames come back.
    bool stallReported = false;
    // The host asked for barge-in lines (voice-duplex only); the last response one was written
    // for.
    bool bargeIn = false;
    std::int64_t bargeInResponse = 0;
  };

  // What every thread reads; under stateLock_.
  struct SharedState {
    Counters counters;
    // Host time of the last frame; nothing before the first one (of this capture, this start,
    // this resume), so that a stall is judged only on audio that flowed.
    std::optional<std::uint64_t> frameAt;
  };

  // What the tap needs, fixed when it is installed.
  struct TapContext;

  void startStream(DuplexPlayer::Responses responses) NIMBEL_REQUIRES(mainThread_);
  void checkHealth(std::uint64_t microphoneStart);
  void devicesChanged(const std::weak_ptr<MicrophoneStream>& changed);
  // Main thread. Tears the chain down and builds it again after a device change, also while
  // paused (the new stream then waits, paused, for the resume), so that a device or sound
  // server that went away is reported when it goes.
  void restartAfterDeviceChange() NIMBEL_REQUIRES(mainThread_);
  // Cuts off and drops the duplex player, and stops the stream (its tap with it), which stays
  // for the caller to release.
  void stopChain() NIMBEL_REQUIRES(mainThread_);
  std::optional<std::uint64_t> lastFrameAt() NIMBEL_EXCLUDES(stateLock_);
  // Tap thread: one recorded buffer through conversion, framing and the counters.
  void handleTapBuffer(const TapContext& context, const PCMBuffer& buffer, const AudioTime& when)
      NIMBEL_EXCLUDES(stateLock_);

  CaptureSourceHost& host_;
  BoundedJSONWriter& writer_;  // any thread
  const CapturePlatform& platform_;
  // Any thread: appended on the tap thread, emptied on the main thread.
  PCMFrameAccumulator microphoneFrames_{3200};
  PCMFrameAccumulator duplexFrames_{640};

  const ThreadRole mainThread_{};
  Mutex stateLock_;
  SharedState shared_ NIMBEL_GUARDED_BY(stateLock_);

  Session session_ NIMBEL_GUARDED_BY(mainThread_);
  // Each start and teardown, so that a health check acts only for its own start.
  Generation starts_ NIMBEL_GUARDED_BY(mainThread_);
};

}  // namespace nimbel
