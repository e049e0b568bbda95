#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture_timeline.h"
#include "audio/pcm16_normalizer.h"
#include "audio/pcm_frame_accumulator.h"
#include "capture/capture_source_host.h"
#include "common/generation.h"
#include "common/thread_safety.h"
#include "output/bounded_json_writer.h"
#include "platform/capture_platform.h"

namespace nimbel {

// The system audio of a capture: the content picker and its answers, the stream of the chosen
// source with its numbering, its sample buffers, and the flow check that tells the user whether
// system audio really arrives.
//
// Threads, and what each owns (checked by clang's -Wthread-safety):
//   main thread   every call but the picker's answers and the sample buffers; owns `session_`
//                 (the current stream, the paused selection) and the generation of streams.
//                 Debug builds check it.
//   system-audio queue  every sample buffer; owns `queueState_` (the converter).
//   any thread    `shared_` (the current stream's number, counters, last frame time) under
//                 stateLock_, held only around loads and stores; the accumulator, which keeps
//                 append and reset apart itself.
class SystemAudioSource final : public ContentPickerObserver {
 public:
  struct Counters {
    std::int64_t samples = 0;
    std::int64_t conversionFailures = 0;
    std::int64_t framesEmitted = 0;
  };
  // Where the current stream stands.
  struct StreamState {
    bool exists = false;
    bool running = false;   // started, and not stopped by a pause since
    bool changing = false;  // a pause's stop or a resume's start is in flight
  };

  static constexpr std::chrono::milliseconds kPickerPresentationDelay{250};
  static constexpr std::chrono::milliseconds kFlowCheckDelay{3000};
  // How long a stream's stop for want of its platform service (a sound server gone) waits
  // before it is reported, so that the microphone's verdict on the same event comes first.
  static constexpr std::chrono::milliseconds kServiceLossVerdictDelay{500};
  static constexpr double kSystemStaleAfter_ms = BoundedJSONWriter::kFrameSlotCount * 100.0;

  // `host` owns this source and outlives it; `platform` is the host's. Sample buffers are
  // handled on `queue`.
  SystemAudioSource(CaptureSourceHost& host, BoundedJSONWriter& writer,
                    const CapturePlatform& platform, std::unique_ptr<SerialQueue> queue);
  SystemAudioSource(const SystemAudioSource&) = delete;
  SystemAudioSource& operator=(const SystemAudioSource&) = delete;

  // Main thread, at a capture's start, while nothing of it runs: forgets the last capture.
  void beginCapture(std::string askingApplication) NIMBEL_EXCLUDES(stateLock_);
  // Main thread. Becomes the picker's observer, then presents it.
  void registerPicker();
  void presentPicker();
  // Main thread. Empties the frames on the system-audio queue, after any buffer that was
  // already past the paused check.
  void pause();
  // Main thread, at a capture's stop: lets go of everything but the stream, which the caller
  // stops; the queue's state is cleared on the queue.
  std::shared_ptr<CaptureStream> stop() NIMBEL_EXCLUDES(stateLock_);
  // Main thread.
  StreamState streamState() const;
  // Asks the current stream to start or stop; the host hears of the answer by
  // systemStreamSettled(), or failCapture().
  void changeStream(bool start);
  // Lets go of the current stream, stopping it if it may run.
  void dropStream() NIMBEL_EXCLUDES(stateLock_);
  // The source chosen while paused, taken; nothing when none was.
  std::shared_ptr<ContentFilter> takePausedSelection();
  void startStream(std::uint64_t capture, std::shared_ptr<ContentFilter> filter)
      NIMBEL_EXCLUDES(stateLock_);
  // A denial gets the platform's denial text, any other failure its own words.
  void reportStartFailure(const PlatformFailure& failure);
  // Reports a stall of the frames once.
  void checkStall() NIMBEL_EXCLUDES(stateLock_);
  bool isPickerRegistered() const;
  // Any thread: nothing flows now (a pause), so stalls are judged again from the next frame.
  void forgetLastFrame() NIMBEL_EXCLUDES(stateLock_);

  // Picker answers, on a platform thread.
  void contentPickerDidSelect(std::shared_ptr<ContentFilter> filter) override;
  void contentPickerDidCancel() override;
  void contentPickerStartDidFail(const std::string& description) override;
  // System-audio queue. A sample buffer of the stream numbered `stream`; only the stream the
  // capture currently takes its system audio from is heard, any other's buffers are dropped.
  void streamDidOutput(std::uint64_t stream, const SampleBuffer& buffer)
      NIMBEL_EXCLUDES(stateLock_);

  Counters counters() NIMBEL_EXCLUDES(stateLock_);  // any thread

 private:
  // A stream with the relays of its sample buffers and of its own stop, which name it by its
  // number, so that what a stream other than the current one says is told apart.
  struct Stream {
    std::shared_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureStreamDelegate> stopRelay;
    std::shared_ptr<CaptureStreamOutput> outputRelay;
    std::shared_ptr<ContentFilter> filter;  // what the user chose
    std::uint64_t number = 0;
    bool running = false;
    bool changing = false;
  };

  // The capture's system audio on the main thread; a start makes it afresh, a stop releases it.
  struct Session {
    std::string askingApplication;  // the host's "appName", for the picker's title
    bool pickerRegistered = false;
    Stream stream;
    // A source chosen while paused, whose stream starts on resume.
    std::shared_ptr<ContentFilter> pausedSelection;
    // Whether the stall has been told; cleared once frames come back.
    bool stallReported = false;
  };

  // What every thread reads; under stateLock_.
  struct SharedState {
    // The number of the stream whose sample buffers the capture takes; 0 when none.
    std::uint64_t currentStream = 0;
    Counters counters;
    bool flowReported = false;
    // Host time of the last frame; nothing before the first one (of this capture, this stream,
    // this resume), so that a stall is judged only on audio that flowed.
    std::optional<std::uint64_t> frameAt;
  };

  // The system-audio queue's own: made there from the first buffer of each stream, and
  // cleared there by a task the stop posts, so the converter is never released while in use.
  struct QueueState {
    std::shared_ptr<PCM16Normalizer> converter;
    std::uint64_t converterStream = 0;  // the stream the converter and pending bytes belong to
    CaptureTimeline timeline{kSystemStaleAfter_ms};
  };

  void showPicker();
  void reportPickerStartFailure(std::uint64_t capture, const std::string& description);
  void streamChanged(std::uint64_t capture, std::shared_ptr<CaptureStream> stream, bool started,
                     std::optional<PlatformFailure> error);
  void streamStarted(std::uint64_t capture, Stream started, std::optional<PlatformFailure> error)
      NIMBEL_EXCLUDES(stateLock_);
  void checkFlow(std::weak_ptr<CaptureStream> watched);
  void streamStopped(std::uint64_t stopped, const PlatformFailure& failure)
      NIMBEL_EXCLUDES(stateLock_);
  // The "still active" line of a stream that stopped, unless the capture has ended since or
  // the microphone is gone too.
  void reportStreamStopped(std::uint64_t capture, const std::string& description);
  // Main thread. The stream whose sample buffers the capture takes; 0 for none.
  void setCurrentStream(std::uint64_t stream) NIMBEL_EXCLUDES(stateLock_);
  // System-audio queue: lets go of the converter and the pending frame of the last capture.
  void clearQueueState();
  // Stops a stream the source no longer holds, ignoring the answer.
  static void stopQuietly(const std::shared_ptr<CaptureStream>& stream);

  CaptureSourceHost& host_;
  BoundedJSONWriter& writer_;  // any thread
  const CapturePlatform& platform_;
  const std::unique_ptr<SerialQueue> queue_;
  // Any thread: appended on the system-audio queue, emptied there.
  PCMFrameAccumulator systemFrames_{3200};

  const ThreadRole mainThread_{};
  const QueueRole queueRole_{};
  Mutex stateLock_;
  SharedState shared_ NIMBEL_GUARDED_BY(stateLock_);

  Session session_ NIMBEL_GUARDED_BY(mainThread_);
  // Numbers each stream made, so that its buffers and its stop are told apart.
  Generation streams_ NIMBEL_GUARDED_BY(mainThread_);

  QueueState queueState_ NIMBEL_GUARDED_BY(queueRole_);
};

}  // namespace nimbel
