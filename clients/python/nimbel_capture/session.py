"""One capture on the process. It mirrors the process's lifecycle (idle, running, paused) from the
lines it reads, so that every awaitable settles even where the process answers nothing: a stop
after a failure, a pause of an ended capture, a process that died."""

from __future__ import annotations

import asyncio
import os
from typing import AsyncIterator, Callable, Mapping, Optional, Union

from .align import AlignedTrack, AlignmentOrigin
from .events import (BargeInEvent, CaptureError, CaptureEvent, DuplexEvent, ExitEvent, FrameEvent,
                     GapEvent, Mode, ProtocolErrorEvent, SessionEnd, SessionState, Source,
                     StatusEvent)
from .wav import WavWriter
from .voice import VoiceOutput

MODES = ("full", "mic-only", "voice-duplex")


class CaptureSession:
    """One capture. `async with capture.session() as session:` stops it at the end of the block.
    States: new, starting, running, paused, stopping, ended."""

    def __init__(self, send: Callable[[dict], bool], stop_timeout_s: float,
                 exited: Optional[ExitEvent]):
        self._loop = asyncio.get_running_loop()
        self._send = send
        self._stop_timeout_s = stop_timeout_s
        self.state: SessionState = "new"
        self.mode: Mode = "full"
        self._capturing_seen = False
        self._ready_seen = False
        self._pending: dict[str, asyncio.Future] = {}
        self._lock = asyncio.Lock()  # pause, resume and select one after another
        self._stopping: Optional[asyncio.Task] = None
        self.ended: asyncio.Future = self._loop.create_future()  # -> SessionEnd (never raises)
        self._seen_streams: set[str] = set()
        self._listeners: list[Callable[[CaptureEvent], None]] = []
        self._queues: list[tuple[str, Optional[str], asyncio.Queue]] = []
        self._alignment = AlignmentOrigin()
        self._tracks: dict[int, AlignedTrack] = {}  # by id of an aligned pcm() queue
        self.voice = VoiceOutput(send, lambda: self.state, lambda: self.mode)
        if exited is not None:
            self._finish(CaptureError("exited", exited.describe()))

    @property
    def is_ended(self) -> bool:
        return self.state == "ended"

    @property
    def end_reason(self) -> Optional[SessionEnd]:
        """How the capture ended: code "stopped" after a stop, otherwise the failure's."""
        return self.ended.result() if self.ended.done() else None

    async def __aenter__(self) -> "CaptureSession":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.stop()

    def add_listener(self, listener: Callable[[CaptureEvent], None]) -> None:
        """Calls `listener` with every event of this capture, on the event loop."""
        self._listeners.append(listener)

    # --- operations ---

    async def start(self, mode: Mode = "full", consent: bool = False,
                    timeout: Optional[float] = None, *, barge_in: bool = False,
                    timestamps: bool = False, app_name: Optional[str] = None) -> None:
        """Starts the capture; returns once it is capturing (and, in voice-duplex, ready for
        voice). Raises CaptureError: permission-denied, picker-cancelled,
        microphone-start-failed, stopped, exited, timeout, ...

        barge_in: voice-duplex, a BargeInEvent when the user speaks over an answer.
        timestamps: every frame carries capture_time_ms (asked for by itself when an aligned
        pcm() exists). app_name: the name the source picker shows as the asking application."""
        if self.ended.done() and self.ended.result().code == "exited":
            raise self.ended.result().error
        if self.state != "new":
            raise CaptureError("invalid-state", "a session starts once")
        # A refused start ends the session, so that nothing waits on it.
        if consent is not True:
            self._finish(CaptureError("consent-required", "Capture consent is required."))
            raise self.ended.result().error
        if mode not in MODES:
            self._finish(CaptureError("invalid-argument", f"mode must be one of {MODES}"))
            raise self.ended.result().error
        self.mode = mode
        self.state = "starting"
        started = self._expect("start")
        message = {"type": "start", "consentConfirmed": True}
        if mode != "full":
            message["mode"] = mode
        if barge_in:
            message["bargeIn"] = True
        if timestamps or self._tracks:
            message["timestamps"] = True
        if app_name is not None:
            message["appName"] = app_name
        if not self._send(message):
            self._finish(CaptureError("exited", "the capture process has exited"))
        try:
            await asyncio.wait_for(asyncio.shield(started), timeout)
        except asyncio.TimeoutError:
            await self.stop()
            raise CaptureError("timeout", f"not capturing after {timeout} s") from None
        except asyncio.CancelledError:
            # The host gave up on the start: the capture must not run on unseen.
            self._loop.create_task(self.stop())
            raise

    async def pause(self) -> None:
        """Pauses the flow of frames; returns on "paused"."""
        async with self._lock:
            self._raise_if_ended()
            if self.state == "paused":
                return
            self._require("running")
            await self._command("pause", {"type": "pause"})

    async def resume(self) -> None:
        """Resumes a paused capture; returns when it is capturing again."""
        async with self._lock:
            self._raise_if_ended()
            if self.state == "running":
                return
            self._require("paused")
            await self._command("resume", {"type": "resume"})

    async def select(self) -> None:
        """Asks for another system-audio source (full captures); returns once one was selected."""
        async with self._lock:
            self._raise_if_ended()
            if self.mode != "full":
                raise CaptureError("invalid-state", "only a full capture records system audio")
            if self.state != "paused":
                self._require("running")
            await self._command("select", {"type": "select"})

    async def stop(self) -> None:
        """Ends the capture: returns once the process reported "stopped", or at once when the
        capture is over already. Never raises; gives up waiting after the stop timeout."""
        if self.state == "ended":
            return
        if self.state == "new":
            self._finish(CaptureError("stopped", "the capture was stopped"))
            return
        if self._stopping is None:
            self.state = "stopping"
            self._send({"type": "stop"})
            self._stopping = self._loop.create_task(self._await_stopped())
        await asyncio.shield(self._stopping)

    async def _await_stopped(self) -> None:
        try:
            await asyncio.wait_for(asyncio.shield(self.ended), self._stop_timeout_s)
        except asyncio.TimeoutError:
            self._finish(CaptureError("timeout", 'no "stopped" in time'))

    # --- reading ---

    # The iterators below keep what arrives from the call on (not from the first iteration), so
    # create them before start() to miss nothing.

    def frames(self, source: Optional[Source] = None) -> AsyncIterator[FrameEvent]:
        """This capture's frames (of one source, or all) as they arrive, until it ends."""
        return _Stream(self, "frame", source)

    def events(self) -> AsyncIterator[CaptureEvent]:
        """Every event of this capture until it ends."""
        return _Stream(self, "event", None)

    def pcm(self, source: Source = "microphone", align: bool = False) -> AsyncIterator[bytes]:
        """s16le 16 kHz PCM of one source, dropped frames filled with silence, until the capture
        ends. align=True places frames by their capture time: sample 0 of every aligned output
        of the capture is the same instant, a source that starts later begins with silence, a
        hole is silence."""
        stream = _Stream(self, "aligned-pcm" if align else "pcm", source)
        if align:
            self._tracks[id(stream._queue)] = AlignedTrack(self._alignment)
        return stream

    def barge_ins(self) -> AsyncIterator[BargeInEvent]:
        """The user speaking over answers (captures started with barge_in=True), until it ends."""
        return _Stream(self, "barge-in", None)

    def record_wav(self, files: Mapping[Source, Union[str, os.PathLike]],
                   align: bool = False) -> "asyncio.Task[None]":
        """Writes each source's PCM into its WAV file as frames arrive, until the capture ends
        (each file is a whole WAV at every moment); await the task it returns. align: as
        pcm(align=True), so that the files line up sample for sample. Frames are kept from this
        call on: call it before start() to miss none."""
        async def write(stream: AsyncIterator[bytes], path) -> None:
            with WavWriter(path) as wav:
                async for chunk in stream:
                    wav.write(chunk)

        writers = [write(self.pcm(source, align), path) for source, path in files.items()]

        async def write_all() -> None:
            await asyncio.gather(*writers)
        return self._loop.create_task(write_all())

    # --- lines from the process (called by CaptureProcess) ---

    def _has_seen(self, stream: str) -> bool:
        return stream in self._seen_streams

    def _on_status(self, event: StatusEvent) -> None:
        self._publish(event)
        if event.fatal:
            self._finish(CaptureError(event.code, event.message or event.code, event))
        elif event.state == "stopped":
            if event.code == "picker-cancelled":
                self._finish(CaptureError(event.code, event.message or event.code, event))
            else:
                self._finish(CaptureError("stopped", "the capture was stopped", event))
        elif event.state == "capturing":
            if self.state == "starting":
                self._capturing_seen = True
                self._maybe_started()
            elif self.state == "paused":
                self.state = "running"
                self.voice._capture_running(True)
                self._settle("resume")
            if event.code == "picker-start-failed":
                self._settle("select", CaptureError(event.code, event.message or "", event))
        elif event.state == "paused":
            if self.state == "running":
                self.state = "paused"
            self.voice._capture_running(False)
            self._settle("pause")
        elif event.state == "awaiting-selection" and event.code == "source-selected":
            self._settle("select")

    def _on_frame(self, stream: str, frame: FrameEvent, gap: Optional[GapEvent]) -> None:
        missing_samples = 0
        if gap is not None:
            self._publish(gap)
            if not gap.leading:
                missing_samples = gap.missing_frames * len(frame.data) // 2
                self._deliver("pcm", frame.source, bytes(2 * missing_samples))
        if frame.capture_time_ms is not None and self._alignment.origin_ms is None:
            self._alignment.origin_ms = frame.capture_time_ms
        for kind, wanted, queue in self._queues:
            if kind == "aligned-pcm" and wanted == frame.source:
                placed = self._tracks[id(queue)].place(frame.data, frame.capture_time_ms, missing_samples)
                if placed:
                    queue.put_nowait(placed)
        self._seen_streams.add(stream)
        self._publish(frame)
        self._deliver("frame", frame.source, frame)
        self._deliver("pcm", frame.source, frame.data)

    def _on_duplex(self, event: DuplexEvent) -> None:
        self._publish(event)
        if event.state == "barge-in" and event.response_id is not None:
            barge_in = BargeInEvent(event.response_id, event.elapsed_ms or 0.0)
            self._publish(barge_in)
            self._deliver("barge-in", None, barge_in)
        if event.state == "ready":
            self._ready_seen = True
            self._maybe_started()
        self.voice._duplex(event)

    def _on_protocol_error(self, event: ProtocolErrorEvent) -> None:
        self._publish(event)

    def _on_exit(self, event: ExitEvent) -> None:
        self._publish(event)
        self._finish(CaptureError("exited", event.describe()))

    # --- internals ---

    def _maybe_started(self) -> None:
        if not self._capturing_seen or (self.mode == "voice-duplex" and not self._ready_seen):
            return
        self.state = "running"
        self.voice._capture_running(True)
        self._settle("start")

    def _expect(self, name: str) -> asyncio.Future:
        future = self._loop.create_future()
        future.add_done_callback(lambda f: f.cancelled() or f.exception())
        self._pending[name] = future
        return future

    def _settle(self, name: str, error: Optional[CaptureError] = None) -> None:
        future = self._pending.pop(name, None)
        if future is None or future.done():
            return
        if error is None:
            future.set_result(None)
        else:
            future.set_exception(error)

    async def _command(self, name: str, message: dict) -> None:
        answered = self._expect(name)
        self._send(message)
        await answered

    def _require(self, state: str) -> None:
        if self.state != state:
            raise CaptureError("invalid-state", f"the capture is {self.state}, not {state}")

    def _raise_if_ended(self) -> None:
        if self.ended.done():
            raise self.ended.result().error

    def _publish(self, event: CaptureEvent) -> None:
        for listener in list(self._listeners):
            listener(event)
        self._deliver("event", None, event)

    def _deliver(self, what: str, source: Optional[str], item) -> None:
        for kind, wanted, queue in self._queues:
            if kind == what and (wanted is None or wanted == source):
                queue.put_nowait(item)

    def _finish(self, error: CaptureError) -> None:
        if self.ended.done():
            return
        self.state = "ended"
        for name in list(self._pending):
            self._settle(name, error)
        self.voice._capture_ended(error)
        for _, _, queue in self._queues:
            queue.put_nowait(None)
        self.ended.set_result(SessionEnd(error.code, error))


class _Stream:
    """An async iterator over what a session delivers, registered when made."""

    def __init__(self, session: CaptureSession, what: str, source: Optional[str]):
        self._session = session
        self._queue: asyncio.Queue = asyncio.Queue()
        self._entry = (what, source, self._queue)
        if session.is_ended:
            self._queue.put_nowait(None)
        else:
            session._queues.append(self._entry)

    def __aiter__(self) -> "_Stream":
        return self

    async def __anext__(self):
        item = await self._queue.get()
        if item is None:
            self._queue.put_nowait(None)  # stays at its end
            self.close()
            raise StopAsyncIteration
        return item

    def close(self) -> None:
        """Stops delivering to this iterator."""
        if self._entry in self._session._queues:
            self._session._queues.remove(self._entry)
