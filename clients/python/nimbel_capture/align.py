"""Aligned PCM: every source's output starts at the same instant (the first stamped frame of the
capture), placed by the frames' captureTimeMs. A source that starts later begins with silence, and
a hole (dropped frames, a paused source) is silence. Small disagreements between stamps and sample
counts (a few ms) are left alone, so that steady audio is never cut or padded."""

from __future__ import annotations

from typing import Optional

SAMPLES_PER_MS = 16  # frames are 16 kHz
TOLERANCE_SAMPLES = 5 * SAMPLES_PER_MS


class AlignmentOrigin:
    """The instant every aligned output of one capture starts at."""

    def __init__(self) -> None:
        self.origin_ms: Optional[float] = None


class AlignedTrack:
    """Places one source's frames on the capture's timeline."""

    def __init__(self, origin: AlignmentOrigin):
        self._origin = origin
        self._written_samples = 0

    def place(self, data: bytes, capture_time_ms: Optional[float], missing_samples: int) -> bytes:
        """The bytes to append for a frame: silence before it when it starts later than what was
        written, only its part after what was written when it overlaps. Frames without a stamp
        follow on directly, with `missing_samples` of silence for a gap."""
        samples = len(data) // 2
        if capture_time_ms is None or self._origin.origin_ms is None:
            self._written_samples += missing_samples + samples
            return bytes(2 * missing_samples) + data
        position = round((capture_time_ms - self._origin.origin_ms) * SAMPLES_PER_MS)
        ahead = position - self._written_samples
        if ahead > TOLERANCE_SAMPLES:
            self._written_samples += ahead + samples
            return bytes(2 * ahead) + data
        if ahead < -TOLERANCE_SAMPLES:
            overlap = min(samples, -ahead)
            self._written_samples += samples - overlap
            return data[2 * overlap:]
        self._written_samples += samples
        return data
