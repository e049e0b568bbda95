#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/application_binding.h"
#include "platform/pulse/captured_stream_mixer.h"
#include "platform/pulse/pulse_capture_stream.h"

namespace nimbel::pulse {

// One application's playback, recorded alone: a monitor stream of each of its playback streams
// (the server's per-stream monitor), each averaged to mono and mixed into one. A stream that
// moves to another output is followed there (the server ends a per-stream monitor when its
// stream moves), and a stream the application opens later joins the mix. With a selection of
// all outputs, the same mix takes the monitor of every output instead (but outputs that feed
// the microphone or play into another recorded output, see allSystemAudioOutputs), following
// outputs and filters as they come and go.
//
// The stream's audio is its time: while the application plays nothing (paused, silent, between
// two streams) it delivers silence in real time, kSilenceLag behind the clock, and a gap
// between two stretches of audio is filled with silence, so that its frame count is its
// duration. Every buffer carries its capture time.
//
// Everything below the public methods runs on the loop thread with its lock held; start and
// stop completions and the delegate's stop arrive there too, or on the main queue for answers
// known at once.
class PulseApplicationStream final : public PulseCaptureStream,
                                     public std::enable_shared_from_this<PulseApplicationStream> {
 public:
  PulseApplicationStream(PulseConnection& connection, MainQueue& mainQueue,
                         PlaybackSelection selection, const StreamConfiguration& configuration,
                         std::weak_ptr<CaptureStreamDelegate> delegate);
  ~PulseApplicationStream() override;

  // Main thread.
  void startCapture(Completion completion) override;

  // How far behind the clock silence is handed on while no audio comes: more than a late
  // fragment of a playing stream, so that one is never taken for a pause.
  static constexpr std::chrono::milliseconds kSilenceLag{200};
  // How often the silence is looked after.
  static constexpr std::chrono::milliseconds kPacerPeriod{50};
  // A gap between stretches of audio beyond this is filled with silence; less is jitter.
  static constexpr std::chrono::milliseconds kGapTolerance{5};
  // How far one stream of the mix may run ahead of a silent one before the silent one is taken
  // as playing silence (a paused tab delivers nothing).
  static constexpr std::uint32_t kMaxSkew_ms = 100;

 private:
  // The monitor of one playback stream.
  struct Tap {
    PulseApplicationStream* owner = nullptr;
    std::uint32_t playbackStream = 0;
    pa_stream* stream = nullptr;
    std::uint32_t channels = 1;  // granted by the server: the playback stream's own
    RecordTimeLine timeLine;
  };

  // Lists the server's playback and taps every stream of the application (every output) not
  // tapped yet; of all outputs, lets go those no longer recorded.
  void reconcile();
  void tapAll(const std::vector<std::pair<std::uint32_t, std::string>>& streams,
              const std::string& error);
  // A tap of `monitor`; of its playback stream `playbackStream` alone unless all outputs are
  // recorded (then `playbackStream` is the output's index).
  void openTap(pa_context* context, std::uint32_t playbackStream, const std::string& monitor);
  void closeTap(Tap& tap);
  void close() override;
  void checkEnded();
  void failStart(const PlatformFailure& failure);
  // Why the application's audio is not (or no longer) there.
  PlatformFailure endFailure() const;
  // Hands what the mixer has ready to the sample queue, stamped by when its samples were
  // captured (each tap's own time line), not by when it is read.
  void mix();
  // Hands `frames` of mono samples on, first captured at `first_ns`; silence first when they
  // begin after a gap.
  void handOnMono(std::vector<float> samples, std::uint64_t first_ns);
  // Silence up to kSilenceLag behind now, when the audio has fallen that far behind.
  void padSilence();
  static void onState(pa_stream* stream, void* tap);
  static void onReadable(pa_stream* stream, std::size_t bytes, void* tap);
  void schedulePacer();
  static void onPacer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
  void cancelPacer();

  const PlaybackSelection selection_;

  // Guarded by the loop's lock.
  pa_sample_spec spec_{};
  std::map<std::uint32_t, std::unique_ptr<Tap>> taps_;
  std::map<std::uint32_t, int> tapFailures_;  // by playback stream
  std::optional<CapturedStreamMixer> mixer_;  // made for each start's format
  bool wanted_ = false;                       // started and not stopped
  bool running_ = false;                      // a start has succeeded since
  int listings_ = 0;                          // reconcile() answers still to come
  bool awaitingOutput_ = false;               // a stream to record is not on an output yet
  std::uint32_t pacerRounds_ = 0;
  std::optional<PlatformFailure> lastFailure_;
  pa_time_event* pacer_ = nullptr;
  // When the sample after the last one handed on was captured (CLOCK_MONOTONIC); set once the
  // stream runs.
  std::optional<std::uint64_t> lineEnd_ns_;
  std::uint64_t playbackListener_ = 0;
  bool listening_ = false;
};

}  // namespace nimbel::pulse
