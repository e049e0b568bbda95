"""Voice playback in a voice-duplex capture: the host's 24 kHz speech cut into packets, numbered,
and sent in real time (or a little ahead) so that the process's queue never overflows."""

from __future__ import annotations

import asyncio
import base64
import time
from typing import Callable, Optional, Union

from .events import CaptureError, DuplexEvent
from .voice_input import VoiceInput, voice_pcm

PACKET_BYTES = 1920  # the largest voice-play packet: 40 ms at 24 kHz
BYTES_PER_SECOND = 48000  # 24000 Hz, 16-bit mono
QUEUE_LIMIT_BYTES = 1_800_000  # below the process's 2,000,000, with room for timing error
DEFAULT_AHEAD_S = 0.4

async def _packets(source: VoiceInput, sample_rate_hz: int, channels: int):
    """Packets of at most 1920 bytes, an even count, of 24 kHz mono s16le from any input."""
    pending = b""
    async for chunk in voice_pcm(source, sample_rate_hz, channels):
        pending += chunk
        whole = len(pending) - len(pending) % PACKET_BYTES
        for offset in range(0, whole, PACKET_BYTES):
            yield pending[offset:offset + PACKET_BYTES]
        pending = pending[whole:]
    rest = len(pending) & ~1
    if rest:
        yield pending[:rest]


class Playback:
    """One answer being played. `finished` resolves on the last packet's "drained" and raises
    CaptureError when the answer is cut off (cancelled, superseded, device-changed, the capture
    ended)."""

    def __init__(self, response_id: int, send: Callable[[dict], bool], running: bool,
                 source: VoiceInput, ahead_bytes: float, sample_rate_hz: int = 24000,
                 channels: int = 1):
        loop = asyncio.get_running_loop()
        self.response_id = response_id
        self.finished: asyncio.Future = loop.create_future()
        # A cut-off answer that nobody awaits is not an error worth a warning.
        self.finished.add_done_callback(lambda f: f.cancelled() or f.exception())
        self._send = send
        self._cancelling: Optional[asyncio.Future] = None
        self._next_playback_id = 1
        self._last_packet: Optional[int] = None
        self._bytes_sent = 0
        self._input_done = False
        # Playback clock: bytes known played at _anchor_at, advancing while the process plays
        # and the capture runs.
        self._anchor_bytes = 0.0
        self._anchor_at = 0.0
        self._advancing = False
        self._running = running
        self._ahead_bytes = ahead_bytes
        self._wake = asyncio.Event()
        self._task = loop.create_task(self._pump(source, sample_rate_hz, channels))

    @property
    def done(self) -> bool:
        return self.finished.done()

    async def cancel(self) -> None:
        """Stops this answer at once ("voice-stop"); returns when the process confirmed it."""
        if self._cancelling is None:
            self._cancelling = asyncio.get_running_loop().create_future()
            if self.finished.done():
                self._cancelling.set_result(None)
            else:
                self._cut(CaptureError("cancelled", "the answer was cancelled"))
                if not self._send({"type": "voice-stop", "responseId": self.response_id}):
                    self._cancelling.set_result(None)
        await asyncio.shield(self._cancelling)

    # --- called by the session ---

    def _cut(self, error: CaptureError) -> None:
        if not self.finished.done():
            self.finished.set_exception(error)
        self._wake.set()

    def _capture_ended(self, error: CaptureError) -> None:
        self._cut(CaptureError(error.code, f"the capture ended: {error}", error.status))
        if self._cancelling is not None and not self._cancelling.done():
            self._cancelling.set_result(None)

    def _capture_running(self, running: bool) -> None:
        if running == self._running:
            return
        self._anchor_bytes = self._played()
        self._anchor_at = time.monotonic()
        self._running = running
        self._wake.set()

    def _duplex(self, event: DuplexEvent) -> None:
        if event.response_id != self.response_id:
            return
        if event.state == "stopped":
            if self._cancelling is not None and not self._cancelling.done():
                self._cancelling.set_result(None)
        elif event.state == "playing" and event.playback_id is not None:
            # That packet started an empty queue: everything before it has been heard.
            self._anchor_bytes = (event.playback_id - 1) * PACKET_BYTES
            self._anchor_at = time.monotonic()
            self._advancing = True
        elif event.state == "drained":
            last = event.playback_id if event.playback_id is not None else self._last_packet
            self._anchor_bytes = (
                self._bytes_sent if last == self._last_packet else (last or 0) * PACKET_BYTES
            )
            self._advancing = False
            if self._input_done and last == self._last_packet and not self.finished.done():
                self.finished.set_result(None)
        self._wake.set()

    # --- pacing ---

    def _played(self) -> float:
        if not (self._advancing and self._running):
            return self._anchor_bytes
        elapsed = time.monotonic() - self._anchor_at
        return min(self._bytes_sent, self._anchor_bytes + elapsed * BYTES_PER_SECOND)

    def _wait_for(self, size: int) -> Optional[float]:
        """Seconds until `size` more bytes fit: 0 now, None when only an event can help."""
        if not self._running:
            return None
        excess = self._bytes_sent - self._played() + size - self._ahead_bytes
        if excess <= 0:
            return 0.0
        return excess / BYTES_PER_SECOND if self._advancing else None

    async def _room_for(self, size: int) -> None:
        while not self.finished.done():
            wait = self._wait_for(size)
            if wait == 0:
                return
            self._wake.clear()
            timeout = 0.25 if wait is None else min(max(wait, 0.005), 0.25)
            try:
                await asyncio.wait_for(self._wake.wait(), timeout)
            except asyncio.TimeoutError:
                pass

    async def _pump(self, source: VoiceInput, sample_rate_hz: int, channels: int) -> None:
        try:
            async for packet in _packets(source, sample_rate_hz, channels):
                await self._room_for(len(packet))
                if self.finished.done():
                    return
                playback_id = self._next_playback_id
                self._next_playback_id += 1
                self._last_packet = playback_id
                self._bytes_sent += len(packet)
                self._send({
                    "type": "voice-play",
                    "responseId": self.response_id,
                    "playbackId": playback_id,
                    "sampleRate": 24000,
                    "data": base64.b64encode(packet).decode("ascii"),
                })
                if playback_id % 32 == 0:
                    await asyncio.sleep(0)  # a burst of packets leaves the loop to others too
            self._input_done = True
            if self._last_packet is None and not self.finished.done():
                self.finished.set_result(None)  # nothing to play
        except Exception as error:  # the input failed: stop what was sent of it
            if not self.finished.done():
                self.finished.set_exception(error)
                self._send({"type": "voice-stop", "responseId": self.response_id})


class VoiceOutput:
    """Voice output of a voice-duplex capture. Each play() is a new answer (response)."""

    def __init__(self, send: Callable[[dict], bool], session_state: Callable[[], str],
                 mode: Callable[[], str]):
        self._send = send
        self._session_state = session_state
        self._mode = mode
        self._next_response_id = 1
        self._current: Optional[Playback] = None
        self._ended_with: Optional[CaptureError] = None

    def play(self, speech: VoiceInput, pace: Union[bool, float] = True, *,
             sample_rate_hz: int = 24000, channels: int = 1) -> Playback:
        """Plays speech: a WAV file (a path, bytes or an iterable of bytes), or raw s16le PCM of
        `sample_rate_hz` and `channels`; other rates and channel counts are converted. pace: True,
        real time up to 0.4 s ahead; a number, that many seconds ahead; False, as fast as the
        process's queue allows. A newer play() cuts off the one before (its `finished` raises
        "superseded")."""
        ahead_s = DEFAULT_AHEAD_S if pace is True else (float("inf") if pace is False else pace)
        ahead_bytes = max(PACKET_BYTES, min(QUEUE_LIMIT_BYTES, ahead_s * BYTES_PER_SECOND))
        state = self._session_state()
        usable = (self._mode() == "voice-duplex" and state in ("running", "paused")
                  and self._ended_with is None)
        playback = Playback(self._next_response_id, self._send, state == "running",
                            speech if usable else b"", ahead_bytes, sample_rate_hz, channels)
        self._next_response_id += 1
        if not usable:
            playback._cut(self._ended_with or CaptureError(
                "invalid-state", 'voice plays only in a running "voice-duplex" capture'))
            return playback
        if self._current is not None:
            self._current._cut(CaptureError("superseded", "a newer answer cut this one off"))
        self._current = playback
        return playback

    def _duplex(self, event: DuplexEvent) -> None:
        if self._current is None:
            return
        if event.state == "recovering":
            # The device changed: the process rebuilt its player and dropped what was queued.
            self._current._cut(CaptureError("device-changed", "the audio device changed"))
        else:
            self._current._duplex(event)

    def _capture_running(self, running: bool) -> None:
        if self._current is not None:
            self._current._capture_running(running)

    def _capture_ended(self, error: CaptureError) -> None:
        self._ended_with = error
        if self._current is not None:
            self._current._capture_ended(error)
