"""What a host sees of a capture: dataclass events and the one error type."""

from __future__ import annotations

from array import array
from dataclasses import dataclass, field
from typing import Literal, Optional, Union

# What a capture records: microphone and system audio, the microphone alone, or voice duplex.
Mode = Literal["full", "mic-only", "voice-duplex"]
# Where frames come from.
Source = Literal["microphone", "system"]
# Where a session stands, from the lines the process wrote.
SessionState = Literal["new", "starting", "running", "paused", "stopping", "ended"]


@dataclass(frozen=True)
class StatusEvent:
    state: str  # awaiting-selection, capturing, paused, stopped, error
    message: Optional[str]  # the text to show to the user, when the line has one
    code: str  # stable code from docs/status-codes.json, "unknown" otherwise
    fatal: bool  # a failure that ended the capture
    kind: str = field(default="status", init=False)


@dataclass(frozen=True)
class FrameEvent:
    source: str  # microphone or system
    sequence: int  # numbered per stream for the life of the process
    data: bytes  # 16 kHz mono s16le
    duration_ms: float
    # With timestamps: when the frame's first sample was captured, in ms since the capture's start.
    capture_time_ms: Optional[float] = None
    kind: str = field(default="frame", init=False)

    @property
    def samples(self) -> array:
        values = array("h")
        values.frombytes(self.data)
        return values


@dataclass(frozen=True)
class GapEvent:
    """Frames the process dropped because the host read too slowly."""

    source: str
    from_sequence: int  # the first missing number
    missing_frames: int
    missing_ms: float
    # Before this capture's first frame of the stream: the numbers may belong to the end of an
    # earlier capture, so pcm() does not fill it.
    leading: bool
    kind: str = field(default="gap", init=False)


@dataclass(frozen=True)
class DuplexEvent:
    state: str  # ready, recovering, capture-timing, playing, drained, stopped
    response_id: Optional[int] = None
    playback_id: Optional[int] = None
    elapsed_ms: Optional[float] = None
    tap_age_ms: Optional[float] = None
    normalization_ms: Optional[float] = None
    kind: str = field(default="duplex", init=False)


@dataclass(frozen=True)
class ExitEvent:
    returncode: Optional[int]  # negative: ended by that signal
    kind: str = field(default="exit", init=False)

    def describe(self) -> str:
        if self.returncode is None:
            return "the capture process is gone"
        if self.returncode < 0:
            return f"the capture process was ended by signal {-self.returncode}"
        return f"the capture process exited with status {self.returncode}"


@dataclass(frozen=True)
class ProtocolErrorEvent:
    """A line of the process that was not a valid message; it was skipped and reading went on."""

    # bad-json (not UTF-8 JSON), not-an-object, bad-message (no message of the protocol, or a
    # key of the wrong type), bad-base64, too-long (over 12000 bytes before its LF),
    # sequence-jump (a frame number more than 10 minutes ahead)
    reason: str
    detail: str
    line: str  # the start of the line (up to 200 characters)
    kind: str = field(default="protocol-error", init=False)


@dataclass(frozen=True)
class BargeInEvent:
    """The user spoke over an answer (captures started with barge_in=True)."""

    response_id: int
    elapsed_ms: float  # how long the answer had played
    kind: str = field(default="barge-in", init=False)


CaptureEvent = Union[BargeInEvent, StatusEvent, FrameEvent, GapEvent, DuplexEvent, ExitEvent, ProtocolErrorEvent]


class CaptureError(Exception):
    """Why an operation failed. `code` is a status code (permission-denied, picker-cancelled,
    microphone-start-failed, ...) or one of: stopped, exited, not-found, invalid-state, timeout,
    cancelled, superseded, device-changed, consent-required."""

    def __init__(self, code: str, message: str, status: Optional[StatusEvent] = None):
        super().__init__(message)
        self.code = code
        self.status = status

    def __repr__(self) -> str:
        return f"CaptureError({self.code!r}, {str(self)!r})"


@dataclass(frozen=True)
class SessionEnd:
    """How a capture ended: code "stopped" after a stop, otherwise the failure's code."""

    code: str
    error: CaptureError


def rms_level(samples) -> float:
    """Root-mean-square level of 16-bit samples, 0 (silence) to 1 (full scale)."""
    if len(samples) == 0:
        return 0.0
    return (sum(s * s for s in samples) / len(samples)) ** 0.5 / 32768
