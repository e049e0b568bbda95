/*
 * Writes several audio streams so that equal positions in their sinks mean equal capture times.
 * Stamped frames are held until a common origin can be chosen; after that a frame's time gives its
 * place, and the difference to what its track already holds becomes silence or a cut. A track's
 * written count grows only when its sink accepts data, and later placements are computed from it.
 * Frames without a time are simply appended, and finish must come last, as it levels the lengths.
 */
#include "recorder/track_aligner.h"

#include <algorithm>
#include <cmath>

namespace nimbel::record {

namespace {

constexpr double kSamplesPerMs = TrackAligner::kRate_hz / 1000.0;

}  // namespace

// The sinks are not owned and must outlive the aligner; their order gives the track index.
TrackAligner::TrackAligner(std::vector<TrackSink*> sinks) {
  tracks_.resize(sinks.size());
  for (std::size_t i = 0; i < sinks.size(); ++i)
    tracks_[i].sink = sinks[i];
}

void TrackAligner::placeStamped(std::size_t index, double captureTime_ms,
                                const ByteBuffer& pcm16le) {
  Track& track = tracks_.at(index);
  if (origin_ms_) {
    place(track, captureTime_ms, pcm16le);
    return;
  }
  track.held.push_back({captureTime_ms, pcm16le});
  track.held_samples += pcm16le.size() / 2;
  // Waiting for every track lets the earliest first frame win; kHold_samples bounds the wait when
  // a source sends nothing.
  const bool everyTrackSent =
      std::all_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return !t.held.empty(); });
  if (everyTrackSent || track.held_samples >= kHold_samples)
    chooseOrigin();
}

void TrackAligner::appendUnstamped(std::size_t index, const ByteBuffer& pcm16le,
                                   std::uint64_t missingBefore_samples) {
  Track& track = tracks_.at(index);
  // What is held came before this frame, and the origin is its place.
  if (!track.held.empty())
    chooseOrigin();
  // A larger gap gets no silence at all, so one wild frame number cannot swell the file.
  if (missingBefore_samples <= kMaxJump_samples)
    writeSilence(track, missingBefore_samples);
  write(track, pcm16le);
  // Where this frame stood in capture time is unknown: the next stamped frame follows on.
  track.anchor.reset();
  track.followsOrigin = false;
  track.lastCaptureTime_ms.reset();
}

void TrackAligner::finish() {
  const bool anyHeld =
      std::any_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return !t.held.empty(); });
  if (anyHeld)
    chooseOrigin();
  if (!origin_ms_)
    return;
  std::uint64_t end_samples = 0;
  for (const Track& track : tracks_)
    end_samples = std::max(end_samples, track.figures.written_samples);
  for (Track& track : tracks_)
    writeSilence(track, end_samples - track.figures.written_samples);
}

void TrackAligner::chooseOrigin() {
  // All tracks are looked at before a frame is placed: with first frames at 120 and 100 ms the
  // origin is 100, and the first track then begins with 20 ms of silence.
  for (const Track& track : tracks_) {
    if (!track.held.empty() && (!origin_ms_ || track.held.front().captureTime_ms < *origin_ms_)) {
      origin_ms_ = track.held.front().captureTime_ms;
    }
  }
  for (Track& track : tracks_) {
    for (const HeldFrame& frame : track.held)
      place(track, frame.captureTime_ms, frame.pcm);
    track.held.clear();
    track.held_samples = 0;
  }
}

void TrackAligner::place(Track& track, double captureTime_ms, const ByteBuffer& pcm16le) {
  const std::uint64_t written = track.figures.written_samples;
  // The anchor ties a capture time to a sample position and stays put until a jump or an unstamped
  // frame, so rounding does not add up from frame to frame.
  if (!track.anchor) {
    track.anchor = track.followsOrigin ? Anchor{*origin_ms_, 0} : Anchor{captureTime_ms, written};
  }
  // Samples between where the frame belongs and where the track stands: > 0 a hole.
  double ahead = static_cast<double>(track.anchor->sample) - static_cast<double>(written) +
                 (captureTime_ms - track.anchor->captureTime_ms) * kSamplesPerMs;
  const bool wentBack = track.lastCaptureTime_ms && captureTime_ms < *track.lastCaptureTime_ms;
  track.lastCaptureTime_ms = captureTime_ms;
  // Silence up to a minute past the furthest track: a source that starts late, or stalls, while
  // another records, is filled however long that took.
  std::uint64_t furthest = 0;
  for (const Track& other : tracks_)
    furthest = std::max(furthest, other.figures.written_samples);
  // furthest takes in this track as well, so the unsigned difference cannot wrap below 0.
  const double maxAhead = static_cast<double>(furthest - written + kMaxJump_samples);
  // Written as a negated range so that a NaN also lands here; llround then gets a value it can
  // hold.
  if (wentBack || !(ahead <= maxAhead && ahead >= -static_cast<double>(kMaxJump_samples))) {
    track.anchor = Anchor{captureTime_ms, written};
    ++track.figures.segments;
    ahead = 0;
  }
  const auto shift_samples = static_cast<std::int64_t>(std::llround(ahead));
  const std::uint64_t distance_samples =
      static_cast<std::uint64_t>(shift_samples < 0 ? -shift_samples : shift_samples);
  // Small deviations are left alone, since correcting them would add clicks of silence or cuts; a
  // track's very first frame is placed exactly.
  if (written > 0 && distance_samples <= kTolerance_samples) {
    write(track, pcm16le);
  } else if (shift_samples > 0) {
    writeSilence(track, distance_samples);
    write(track, pcm16le);
  } else {
    // An overlap loses its start: 100 samples behind, a 320-sample frame writes its last 220. A
    // frame behind by its whole length or more is dropped.
    const std::size_t frame_samples = pcm16le.size() / 2;
    const auto cut_samples =
        static_cast<std::size_t>(std::min<std::uint64_t>(distance_samples, frame_samples));
    track.figures.cut_samples += cut_samples;
    if (cut_samples < frame_samples) {
      write(track, ByteBuffer(pcm16le.begin() + static_cast<std::ptrdiff_t>(2 * cut_samples),
                              pcm16le.begin() + static_cast<std::ptrdiff_t>(2 * frame_samples)));
    }
  }
}

void TrackAligner::write(Track& track, const ByteBuffer& pcm16le) {
  if (track.figures.failed || pcm16le.size() < 2)
    return;
  // After one failure the track takes nothing more, so written_samples stays at what the sink
  // accepted.
  if (!track.sink->append(pcm16le)) {
    track.figures.failed = true;
    return;
  }
  track.figures.written_samples += pcm16le.size() / 2;
}

void TrackAligner::writeSilence(Track& track, std::uint64_t samples) {
  if (track.figures.failed || samples == 0)
    return;
  if (!track.sink->appendSilence(samples)) {
    track.figures.failed = true;
    return;
  }
  track.figures.written_samples += samples;
  track.figures.silence_samples += samples;
}

}  // namespace nimbel::record
