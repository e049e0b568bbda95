"""Reading the process's standard output: cutting it into lines and checking each line against the
protocol before anything acts on it. A line that is not a valid message becomes a
ProtocolErrorEvent; nothing a child writes can raise out of here."""

from __future__ import annotations

import binascii
import json
import math
import re
from typing import Callable, Union

from .events import ProtocolErrorEvent

MAX_OUTPUT_LINE_BYTES = 12000  # output lines are at most this long before their LF
QUOTED_CHARS = 200  # how much of a bad line a protocol-error event quotes

_STATUS_STATES = {"awaiting-selection", "capturing", "paused", "stopped", "error"}
_SOURCES = {"microphone", "system"}
_DUPLEX_STATES = {"ready", "recovering", "capture-timing", "playing", "drained", "stopped",
                  "barge-in"}
_BASE64 = re.compile(r"(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")


class LineSplitter:
    """Cuts bytes into lines in time linear in their length: each chunk is searched once and a
    line joined once. A line longer than `max_bytes` is reported when it passes the limit and
    its bytes are dropped up to its LF."""

    def __init__(self, max_bytes: int, on_line: Callable[[bytes], None],
                 on_too_long: Callable[[bytes], None]):
        self._max_bytes = max_bytes
        self._on_line = on_line
        self._on_too_long = on_too_long
        self._pending = bytearray()
        self._overflowing = False

    def push(self, chunk: bytes) -> None:
        start = 0
        while True:
            newline = chunk.find(b"\n", start)
            if newline < 0:
                self._append(chunk[start:])
                return
            self._append(chunk[start:newline])
            start = newline + 1
            if self._overflowing:
                self._overflowing = False
                continue
            line = bytes(self._pending)
            self._pending.clear()
            self._on_line(line)

    def _append(self, part: bytes) -> None:
        if self._overflowing or not part:
            return
        if len(self._pending) + len(part) > self._max_bytes:
            head = bytes(self._pending[:QUOTED_CHARS]) + part[:QUOTED_CHARS]
            self._pending.clear()
            self._overflowing = True
            self._on_too_long(head[:QUOTED_CHARS])
            return
        self._pending += part


def protocol_error(reason: str, detail: str, line: str) -> ProtocolErrorEvent:
    return ProtocolErrorEvent(reason, detail, line[:QUOTED_CHARS])


def _is_int(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_number(value) -> bool:
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def _problem(value: dict):
    kind = value.get("type")
    if kind == "status":
        if value.get("state") not in _STATUS_STATES:
            return "bad-message", "unknown status state"
        if "message" in value and not isinstance(value["message"], str):
            return "bad-message", "a status message that is not a string"
    elif kind == "audio_frame":
        if value.get("source") not in _SOURCES:
            return "bad-message", "unknown frame source"
        sequence = value.get("sequence")
        if not _is_int(sequence) or sequence < 0:
            return "bad-message", "a frame sequence that is not a whole number"
        if (value.get("sampleRate"), value.get("channels"), value.get("encoding")) != (16000, 1, "pcm_s16le") \
                or not _is_int(value.get("sampleRate")) or not _is_int(value.get("channels")):
            return "bad-message", "a frame format other than 16000 Hz mono pcm_s16le"
        if "captureTimeMs" in value and not (_is_number(value["captureTimeMs"]) and value["captureTimeMs"] >= 0):
            return "bad-message", "a capture time that is not a number of ms"
        data = value.get("data")
        if not isinstance(data, str):
            return "bad-message", "frame data that is not a string"
        if not _BASE64.fullmatch(data):
            return "bad-base64", "frame data that is not standard base64"
        if not data:
            return "bad-message", "an empty frame"
        if (len(data) // 4 * 3 - (len(data) - len(data.rstrip("=")))) % 2:
            return "bad-message", "a frame of an odd number of bytes"
    elif kind == "duplex":
        if value.get("state") not in _DUPLEX_STATES:
            return "bad-message", "unknown duplex state"
        for key in ("responseId", "playbackId"):
            if key in value and not _is_int(value[key]):
                return "bad-message", f"a {key} that is not a whole number"
        for key in ("elapsedMs", "tapAgeMs", "normalizationMs"):
            if key in value and not _is_number(value[key]):
                return "bad-message", f"an {key} that is not a number"
    else:
        return "bad-message", "an unknown message type"
    return None


def parse_output_line(raw: bytes) -> Union[dict, ProtocolErrorEvent]:
    """One output line as a message (a dict whose frame data is decoded into "pcm"), or the
    protocol error it is."""
    try:
        line = raw.decode("utf-8")
    except UnicodeDecodeError:
        return protocol_error("bad-json", "a line that is not UTF-8", raw.decode("latin-1"))
    try:
        value = json.loads(line)
    except ValueError:
        return protocol_error("bad-json", "a line that is not JSON", line)
    if not isinstance(value, dict):
        return protocol_error("not-an-object", "a line that is not a JSON object", line)
    problem = _problem(value)
    if problem is not None:
        return protocol_error(problem[0], problem[1], line)
    if value["type"] == "audio_frame":
        try:
            value["pcm"] = binascii.a2b_base64(value["data"])
        except binascii.Error:
            return protocol_error("bad-base64", "frame data that is not standard base64", line)
    return value
