"""The capture process as a child: starting it, reading its lines, ending it."""

from __future__ import annotations

import asyncio
import atexit
import base64
import json
import os
import signal
import subprocess
from pathlib import Path
from typing import Any, Callable, Coroutine, Generator, Optional, Union

from .events import (CaptureError, DuplexEvent, ExitEvent, FrameEvent, GapEvent,
                     ProtocolErrorEvent, StatusEvent)
from .locate import find_capture_path
from .session import CaptureSession
from .status import classify_status
from .wire import MAX_OUTPUT_LINE_BYTES, LineSplitter, parse_output_line, protocol_error

# A sequence further ahead than this is no gap the process could have made (frames are dropped
# only while the host does not read): it is reported and starts a new numbering.
MAX_GAP_MS = 10 * 60 * 1000


# Children still running when the interpreter exits are killed: the capture process never exits
# on its own.
_live_pids: set[int] = set()


@atexit.register
def _kill_live_children() -> None:
    for pid in list(_live_pids):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def _stream_key(source: str, size: int) -> str:
    # The process numbers each stream for its whole life; the voice-duplex microphone is its own.
    return "microphone-duplex" if source == "microphone" and size == 640 else source


_DUPLEX_KEYS = {"responseId": "response_id", "playbackId": "playback_id",
                "elapsedMs": "elapsed_ms", "tapAgeMs": "tap_age_ms",
                "normalizationMs": "normalization_ms"}


class CaptureProcess:
    """A running capture process. Use `await spawn(...)`, ideally as `async with`."""

    def __init__(self, child: asyncio.subprocess.Process, stop_timeout_s: float,
                 kill_timeout_s: float):
        self._child = child
        self.stop_timeout_s = stop_timeout_s
        self.kill_timeout_s = kill_timeout_s
        self._current: Optional[CaptureSession] = None
        self._next_sequence: dict[str, int] = {}
        self._exit: Optional[ExitEvent] = None
        self._closing: Optional[asyncio.Task] = None
        self.exited: asyncio.Future = asyncio.get_running_loop().create_future()
        self.status_listeners: list[Callable[[StatusEvent], None]] = []  # statuses outside captures
        # Lines that are not valid messages (they are skipped).
        self.protocol_error_listeners: list[Callable[[ProtocolErrorEvent], None]] = []
        self._lines = LineSplitter(MAX_OUTPUT_LINE_BYTES, self._on_line, lambda head: self._on_protocol_error(
            protocol_error("too-long", f"a line over {MAX_OUTPUT_LINE_BYTES} bytes", head.decode("latin-1"))))
        _live_pids.add(child.pid)
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @property
    def pid(self) -> int:
        return self._child.pid

    @property
    def alive(self) -> bool:
        return self._exit is None

    def session(self) -> CaptureSession:
        """A new capture. The process runs one at a time: the previous one must have ended."""
        if self._current is not None and not self._current.is_ended:
            raise CaptureError("invalid-state", "a capture is still live on this process")
        self._current = CaptureSession(self.send, self.stop_timeout_s, self._exit)
        return self._current

    def send(self, message: dict) -> bool:
        """Writes one control line; False when the child can no longer read."""
        stdin = self._child.stdin
        if not self.alive or stdin is None or stdin.is_closing():
            return False
        try:
            stdin.write((json.dumps(message, separators=(",", ":")) + "\n").encode())
        except (BrokenPipeError, ConnectionResetError):
            return False
        return True

    async def close(self) -> ExitEvent:
        """Stops a live capture (waiting for "stopped"), closes the input, then SIGTERM, and
        SIGKILL after the kill timeout. Returns once the child has exited."""
        if self._closing is None:
            self._closing = asyncio.get_running_loop().create_task(self._shut_down())
        return await asyncio.shield(self._closing)

    async def __aenter__(self) -> "CaptureProcess":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    async def _shut_down(self) -> ExitEvent:
        if self._current is not None and self.alive:
            await self._current.stop()
        if self._child.stdin is not None and not self._child.stdin.is_closing():
            self._child.stdin.close()
        if self.alive:
            try:
                self._child.terminate()
                await asyncio.wait_for(asyncio.shield(self.exited), self.kill_timeout_s)
            except (ProcessLookupError, asyncio.TimeoutError):
                try:
                    self._child.kill()
                except ProcessLookupError:
                    pass
        return await asyncio.shield(self.exited)

    async def _read(self) -> None:
        stdout = self._child.stdout
        assert stdout is not None
        returncode: Optional[int] = None
        try:
            while True:
                chunk = await stdout.read(1 << 16)
                if not chunk:
                    break
                self._lines.push(chunk)
            returncode = await self._child.wait()
        except asyncio.CancelledError:
            # The host's event loop is going away (asyncio.run ending): nothing can drive the
            # child any more, and it never exits on its own.
            try:
                self._child.kill()
            except ProcessLookupError:
                pass
            raise
        finally:
            # Whatever ended the reading, everything waiting on the process settles.
            self._exited(returncode)

    def _exited(self, returncode: Optional[int]) -> None:
        if self._exit is not None:
            return
        _live_pids.discard(self._child.pid)
        self._exit = ExitEvent(returncode)
        if self._current is not None:
            self._current._on_exit(self._exit)
        if not self.exited.done():
            self.exited.set_result(self._exit)

    def _on_line(self, line: bytes) -> None:
        message = parse_output_line(line)
        if isinstance(message, ProtocolErrorEvent):
            self._on_protocol_error(message)
        else:
            self._dispatch(message)

    def _on_protocol_error(self, event: ProtocolErrorEvent) -> None:
        for listener in list(self.protocol_error_listeners):
            listener(event)
        if self._current is not None and not self._current.is_ended:
            self._current._on_protocol_error(event)

    def _dispatch(self, message: dict) -> None:
        session = self._current if self._current is not None and not self._current.is_ended else None
        kind = message["type"]
        if kind == "status":
            meaning = classify_status(message["state"], message.get("message"))
            event = StatusEvent(message["state"], message.get("message"), meaning.code, meaning.fatal)
            if session is not None:
                session._on_status(event)
            else:
                for listener in list(self.status_listeners):
                    listener(event)
        elif kind == "audio_frame":
            data = message["pcm"]
            key = _stream_key(message["source"], len(data))
            expected = self._next_sequence.get(key, 0)
            sequence = message["sequence"]
            self._next_sequence[key] = sequence + 1
            duration_ms = len(data) / 2 / 16000 * 1000
            missing = max(0, sequence - expected)  # a step back starts a new numbering: no gap
            if missing * duration_ms > MAX_GAP_MS:
                self._on_protocol_error(protocol_error(
                    "sequence-jump", f"a frame {missing} numbers ahead", f"sequence {sequence}"))
            if session is None:
                return
            gap = None
            if 0 < missing * duration_ms <= MAX_GAP_MS:
                gap = GapEvent(message["source"], expected, missing, missing * duration_ms,
                               not session._has_seen(key))
            frame = FrameEvent(message["source"], sequence, data, duration_ms,
                               message.get("captureTimeMs"))
            session._on_frame(key, frame, gap)
        elif kind == "duplex" and session is not None:
            fields = {_DUPLEX_KEYS[k]: v for k, v in message.items() if k in _DUPLEX_KEYS}
            session._on_duplex(DuplexEvent(message["state"], **fields))


class Spawning:
    """What spawn() returns: `await spawn()` gives the process, `async with spawn() as capture:`
    also closes it at the end of the block."""

    def __init__(self, coroutine: Coroutine[Any, Any, CaptureProcess]):
        self._coroutine = coroutine
        self._process: Optional[CaptureProcess] = None

    def __await__(self) -> Generator[Any, None, CaptureProcess]:
        return self._coroutine.__await__()

    async def __aenter__(self) -> CaptureProcess:
        self._process = await self._coroutine
        return self._process

    async def __aexit__(self, *exc) -> None:
        assert self._process is not None
        await self._process.close()


def spawn(path: Optional[str] = None, *, simulated: bool = False,
          scenario: Union[str, dict, None] = None, env: Optional[dict] = None,
          stop_timeout: float = 5.0, kill_timeout: float = 2.0) -> Spawning:
    """Starts the capture process in its own session (a terminal's Ctrl-C stays with the host).

    path: the program, or a bare name; without it $NIMBEL_CAPTURE_PATH, then nimbel-capture on
    the PATH, then the checkout's release build. simulated: run nimbel-capture-sim instead.
    scenario: NIMBEL_SIM_SCENARIO for the simulated process (a JSON text or a dict).
    Raises CaptureError "not-found" when there is no program to run.
    """
    return Spawning(_spawn(path, simulated, scenario, env, stop_timeout, kill_timeout))


async def _spawn(path: Optional[str], simulated: bool, scenario: Union[str, dict, None],
                 env: Optional[dict], stop_timeout: float, kill_timeout: float) -> CaptureProcess:
    child_env = dict(os.environ)
    child_env.update(env or {})
    program = find_capture_path(path, simulated=simulated, env=child_env)
    if scenario is not None:
        child_env["NIMBEL_SIM_SCENARIO"] = scenario if isinstance(scenario, str) else json.dumps(scenario)
    try:
        child = await asyncio.create_subprocess_exec(
            program, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, env=child_env, start_new_session=True)
    except OSError as error:
        raise CaptureError("not-found", f"the capture program {program} could not be run: {error}") from None
    return CaptureProcess(child, stop_timeout, kill_timeout)
