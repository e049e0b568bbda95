#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace nimbel::record {

// Where one track's 16-bit samples go: the source's WAV file. False when a write failed.
class TrackSink {
 public:
  virtual ~TrackSink() = default;
  virtual bool append(const ByteBuffer& pcm16le) = 0;
  virtual bool appendSilence(std::uint64_t samples) = 0;
};

// Lays the 16 kHz frames of every source of one capture on one timeline by their capture times
// (ms on the capture's clock, the same for every source), so that sample k of every file is the
// same instant.
//
// Sample 0 of every track is the origin: the earliest first capture time of all sources. So that
// a source whose first frame arrives a little after another's (each source has its own path and
// latency) can still be the earliest, frames are held until every track has sent one, or until
// one track holds kHold_samples, and only then written. A source that starts later begins with
// silence; a source that started earlier loses the part before the origin.
//
// After that each frame goes where its capture time says: a hole (dropped frames, a stall) is
// filled with silence; a frame that overlaps what is already written (a catch-up burst) has the
// overlap cut off, so the track is never pushed later. Disagreements up to kTolerance_samples
// between the time and the samples written are left alone, so that steady audio with a little
// jitter in its times is never cut or padded; the first samples of a track are placed exactly.
//
// A capture time below the track's previous one, or one that puts the frame more than
// kMaxJump_samples before where its track stands or beyond the furthest track, is not believed:
// the frame follows on directly and starts a new segment whose later times count from it. Frames
// without a capture time follow on directly too, after silence for the frames missing before them.
//
// Not thread-safe; the recorder calls it from its one thread.
class TrackAligner {
 public:
  static constexpr std::uint32_t kRate_hz = 16000;
  static constexpr std::uint64_t kTolerance_samples = kRate_hz / 100;  // 10 ms
  static constexpr std::uint64_t kMaxJump_samples = 60 * kRate_hz;
  static constexpr std::uint64_t kHold_samples = kRate_hz;  // 1 s

  struct Figures {
    std::uint64_t written_samples = 0;  // in the sink, silence included
    std::uint64_t silence_samples = 0;  // added for late starts, holes, missing frames and the end
    std::uint64_t cut_samples = 0;      // received but left out: before the origin or overlapping
    std::uint64_t segments = 0;         // times the capture times started again (went back)
    bool failed = false;                // a write failed; nothing more goes to this sink
  };

  // One track per sink, in the caller's order; the sinks must outlive the aligner.
  explicit TrackAligner(std::vector<TrackSink*> sinks);

  // A frame of `track` whose first sample was captured at `captureTime_ms` (finite).
  void placeStamped(std::size_t track, double captureTime_ms, const ByteBuffer& pcm16le);
  // A frame without a capture time, after `missingBefore_samples` that never arrived.
  void appendUnstamped(std::size_t track, const ByteBuffer& pcm16le,
                       std::uint64_t missingBefore_samples);
  // The end of the capture: writes what is held and, once capture times were seen, pads every
  // track with silence to the longest, so that all end together.
  void finish();

  const Figures& figures(std::size_t track) const { return tracks_.at(track).figures; }
  // The capture time of sample 0, once chosen.
  std::optional<double> origin_ms() const { return origin_ms_; }

 private:
  struct HeldFrame {
    double captureTime_ms;
    ByteBuffer pcm;
  };
  // A capture time and the sample of the track where it stands.
  struct Anchor {
    double captureTime_ms;
    std::uint64_t sample;
  };
  struct Track {
    TrackSink* sink = nullptr;
    Figures figures;
    std::deque<HeldFrame> held;
    std::uint64_t held_samples = 0;
    std::optional<Anchor> anchor;  // nothing: set by the next stamped frame
    bool followsOrigin = true;     // the next anchor is the origin (nothing unstamped came yet)
    std::optional<double> lastCaptureTime_ms;
  };

  void chooseOrigin();
  void place(Track& track, double captureTime_ms, const ByteBuffer& pcm16le);
  void write(Track& track, const ByteBuffer& pcm16le);
  void writeSilence(Track& track, std::uint64_t samples);

  std::vector<Track> tracks_;
  std::optional<double> origin_ms_;
};

}  // namespace nimbel::record
