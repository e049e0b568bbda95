#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_platform.h"
#include "platform/main_queue.h"
#include "platform/microphone_stream.h"
#include "platform/pulse/playback_stall_tracker.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_stream.h"
#include "platform/pulse/pulse_voice_player.h"
#include "platform/pulse/voice_processor.h"

namespace nimbel::pulse {

// The microphone on the sound server: a record stream of the default source and, with voice
// processing, a playback stream of the voice player to the default sink, both passing through a
// VoiceProcessor. Main-thread methods take the loop's lock; stream callbacks, the tap and
// completions run on the loop thread.
class PulseMicrophoneStream final : public MicrophoneStream {
 public:
  // Throws PlatformError when voice processing is asked for and cannot be made.
  PulseMicrophoneStream(PulseConnection& connection, MainQueue& mainQueue,
                        MicrophoneStreamOptions options);
  ~PulseMicrophoneStream() override;

  AudioFormat format() const override;
  // Opens the streams on the connection the last device lookup made, without waiting for the
  // server; throws PlatformError with the server's words when there is no such connection or
  // a stream cannot be made. resume() opens them again after a device change.
  void start(std::uint32_t bufferSize_frames, Tap tap) override;
  void pause() override;
  void resume() override;
  void stop() override;
  std::unique_ptr<DeviceChangeObservation> observeDeviceChanges(
      std::function<void()> handler) override;
  std::optional<PlatformFailure> startFailure() const override;
  VoicePlayer* voicePlayer() override { return player_.get(); }

  // The rate voice processing records and hands to the tap; 10 ms chunks of it are processed.
  // The capture keeps 16 kHz, so the server converts the source once and the canceller runs
  // on a single band, about a third of its work at 48 kHz.
  static constexpr std::uint32_t kVoiceRate_hz = 16000;
  // With voice processing the tap gets buffers of at most this long, whatever frame count it
  // asked for: a caller sizes its tap for the source's usual 48 kHz and must not wait three
  // times as long at the voice rate.
  static constexpr std::uint32_t kVoiceTap_ms = 20;
  // Playback rate the far end of the echo canceller is fed at.
  static constexpr std::uint32_t kPlayerRate_hz = 24000;

 private:
  struct Observers {
    std::mutex mutex;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> handlers;
  };
  class Observation;

  // Lock held. Each also keeps the device's name for the next start.
  AudioFormat sourceFormat() const;
  AudioFormat sinkFormat() const;
  // Opens the streams, or uncorks them after a pause; throws PlatformError.
  void run();
  void setRunning(bool running);
  // Takes the tap away; what it holds is the caller's to release outside the lock.
  Tap takeTap();
  bool openRecord(std::string& error);
  bool openPlayback(std::string& error);
  // Lock held. With `keepPlayerQueue` the player's unheard buffers wait for the next start
  // instead of being discarded.
  void closeStreams(bool keepPlayerQueue = false);
  void setCorked(bool corked);

  // Loop thread, lock held.
  static void onStreamState(pa_stream* stream, void* self);
  static void onRecordReadable(pa_stream* stream, std::size_t bytes, void* self);
  static void onPlaybackWritable(pa_stream* stream, std::size_t bytes, void* self);
  static void onPlaybackUnderflow(pa_stream* stream, void* self);
  void recorded(const float* samples, std::size_t frames);
  // `end_ns`: when the sample after the last one given was captured (CLOCK_MONOTONIC);
  // nothing when the server has not told the timing yet.
  void deliverToTap(const float* samples, std::size_t frames, std::optional<std::uint64_t> end_ns);
  void writePlayback(std::size_t bytes);
  void onServerEvent(const PulseConnection::Event& event);
  // The devices under the stream changed or went away: it stops and tells its observers.
  // `failure` is why a live server failed a stream; before the microphone delivered anything
  // that makes it a start the server turned down.
  void devicesChanged(std::optional<PlatformFailure> failure = std::nullopt);

  PulseConnection& connection_;
  MainQueue& mainQueue_;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  std::uint64_t listenerId_ = 0;

  // Made with the stream when voice processing is asked for, and kept as long as it lives.
  std::unique_ptr<VoiceProcessor> voice_;
  std::shared_ptr<PulseVoicePlayer> player_;

  // Everything below is guarded by the loop's lock.
  mutable std::string sourceName_;
  mutable std::string sinkName_;
  Tap tap_;
  std::uint32_t tapSize_frames_ = 0;
  std::unique_ptr<PCMBuffer> tapBuffer_;
  pa_stream* record_ = nullptr;
  RecordTimeLine recordTimeLine_;
  pa_stream* playback_ = nullptr;
  pa_sample_spec recordSpec_{};
  pa_sample_spec playbackSpec_{};
  std::uint64_t written_frames_ = 0;
  pa_usec_t playbackLatency_us_ = 0;
  // How much later the playback is heard after each underrun, for the echo canceller.
  PlaybackStallTracker stallTracker_{PlaybackStallTracker::Settings{}};
  bool running_ = false;
  bool paused_ = false;
  bool changed_ = false;
  // Whether the record stream opened by the last start() delivered audio; until it has, a
  // stream that fails is a start the server turned down (startFailure_).
  bool delivered_ = false;
  std::optional<PlatformFailure> startFailure_;
};

// Makes one stream per microphone start. Main thread.
class PulseMicrophoneStreamFactory final : public MicrophoneStreamFactory {
 public:
  PulseMicrophoneStreamFactory(PulseConnection& connection, MainQueue& mainQueue)
      : connection_(connection), mainQueue_(mainQueue) {}
  std::shared_ptr<MicrophoneStream> makeStream(MicrophoneStreamOptions options) override {
    return std::make_shared<PulseMicrophoneStream>(connection_, mainQueue_, options);
  }

 private:
  PulseConnection& connection_;
  MainQueue& mainQueue_;
};

// There is no microphone permission on a plain Linux desktop: access is granted. The answer
// waits until the sound server has said which devices are the defaults (or could not say, in
// at most twice the connection's question timeout), so that the stream made next finds them
// without asking; a server that cannot be reached fails the stream's start with its words.
// Answered on the main queue.
class PulseMicrophonePermission final : public MicrophonePermission {
 public:
  PulseMicrophonePermission(PulseConnection& connection, MainQueue& mainQueue)
      : connection_(connection), mainQueue_(mainQueue) {}
  void requestAccess(std::function<void(bool granted)> completion) override {
    connection_.refreshDevices([&mainQueue = mainQueue_, completion = std::move(completion)](
                                   const PulseConnection::Devices&) {
      mainQueue.post([completion] { completion(true); });
    });
  }

 private:
  PulseConnection& connection_;
  MainQueue& mainQueue_;
};

}  // namespace nimbel::pulse
