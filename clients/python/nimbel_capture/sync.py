"""A small blocking wrapper for scripts: the asyncio library runs on its own thread."""

from __future__ import annotations

import asyncio
import queue
import threading
from typing import Iterator, Optional, Union

from .events import CaptureError, FrameEvent
from .process import CaptureProcess, spawn
from .events import Mode
from .session import CaptureSession
from .events import Source
from .voice import Playback
from .voice_input import VoiceInput


class SyncPlayback:
    def __init__(self, runner: "SyncCapture", playback: Playback):
        self._runner = runner
        self._playback = playback
        self.response_id = playback.response_id

    def wait(self, timeout: Optional[float] = None) -> None:
        """Blocks until the answer was heard; raises CaptureError when it was cut off."""
        async def finished():
            await self._playback.finished
        self._runner._call(finished(), timeout)

    def cancel(self) -> None:
        self._runner._call(self._playback.cancel())


class SyncSession:
    def __init__(self, runner: "SyncCapture", session: CaptureSession):
        self._runner = runner
        self.session = session

    @property
    def state(self) -> str:
        return self.session.state

    def pause(self) -> None:
        self._runner._call(self.session.pause())

    def resume(self) -> None:
        self._runner._call(self.session.resume())

    def select(self) -> None:
        self._runner._call(self.session.select())

    def stop(self) -> None:
        self._runner._call(self.session.stop())

    def frames(self, source: Optional[Source] = None) -> Iterator[FrameEvent]:
        """This capture's frames until it ends (stop it from another thread, or break)."""
        items: queue.Queue = queue.Queue()

        async def pump():
            async for frame in self.session.frames(source):
                items.put(frame)
            items.put(None)

        self._runner._submit(pump())
        while (frame := items.get()) is not None:
            yield frame

    def record(self, seconds: float, source: Source = "microphone") -> bytes:
        """Gap-filled s16le PCM of `seconds` of one source (16 kHz mono). Ctrl-C (or the end of
        the capture) returns what arrived until then."""
        wanted = int(seconds * 16000) * 2
        pcm = bytearray()  # filled on the loop's thread, read here once that has stopped

        async def collect():
            async for chunk in self.session.pcm(source):
                pcm.extend(chunk[: wanted - len(pcm)])
                if len(pcm) >= wanted:
                    break

        future = self._runner._submit(collect())
        try:
            future.result()
        except KeyboardInterrupt:
            future.cancel()
            self._runner._call(asyncio.sleep(0))  # the collector has seen its cancellation
        return bytes(pcm)

    def play(self, speech: VoiceInput, pace: Union[bool, float] = True, *,
             sample_rate_hz: int = 24000, channels: int = 1) -> SyncPlayback:
        """Plays a WAV file or raw s16le PCM of the given rate and channels (see VoiceOutput.play)."""
        async def play():
            return self.session.voice.play(speech, pace, sample_rate_hz=sample_rate_hz, channels=channels)
        return SyncPlayback(self._runner, self._runner._call(play()))


class SyncCapture:
    """`with SyncCapture() as capture: session = capture.start(mode="mic-only", consent=True)`"""

    def __init__(self, path: Optional[str] = None, **spawn_options):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="nimbel-capture",
                                        daemon=True)
        self._thread.start()
        async def spawned() -> CaptureProcess:
            return await spawn(path, **spawn_options)
        self.process: CaptureProcess = self._call(spawned())

    def start(self, mode: Mode = "full", consent: bool = False, timeout: Optional[float] = None,
              **options) -> SyncSession:
        """Starts a capture (options as CaptureSession.start) and returns once it runs."""
        async def start():
            session = self.process.session()
            await session.start(mode=mode, consent=consent, timeout=timeout, **options)
            return session
        return SyncSession(self, self._call(start()))

    def close(self) -> None:
        if self._loop.is_closed():
            return
        try:
            self._call(self.process.close())
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
            self._loop.close()

    def __enter__(self) -> "SyncCapture":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _submit(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop)

    def _call(self, coroutine, timeout: Optional[float] = None):
        return self._submit(coroutine).result(timeout)


__all__ = ["SyncCapture", "SyncSession", "SyncPlayback", "CaptureError"]
