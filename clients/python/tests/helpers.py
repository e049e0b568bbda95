"""Shared by the tests: the simulated process and deadlines (never fixed sleeps)."""

import asyncio
import math
import os
import struct
from pathlib import Path

import nimbel_capture

REPO = Path(__file__).resolve().parents[3]
SIM_PATH = os.environ.get("NIMBEL_CAPTURE_SIM") or str(REPO / "build" / "release" / "src" / "nimbel-capture-sim")
if not Path(SIM_PATH).exists():
    raise RuntimeError(f"simulated capture process not found: {SIM_PATH}")

DEADLINE = 15.0


async def spawn_sim(scenario=None, **options):
    return await nimbel_capture.spawn(SIM_PATH, scenario=scenario or {}, **options)


async def within(awaitable, seconds=DEADLINE):
    return await asyncio.wait_for(awaitable, seconds)


def next_event(session, accept, seconds=DEADLINE):
    """The next event of `session` that `accept` takes; listens from this call on, so call it
    before what triggers the event and await the result after."""
    future = asyncio.get_running_loop().create_future()

    def listener(event):
        if not future.done() and accept(event):
            future.set_result(event)

    session.add_listener(listener)
    return within(future, seconds)


def is_running(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def record_sent(process):
    sent = []
    send = process.send

    def recording(message):
        sent.append(message)
        return send(message)

    process.send = recording
    return sent


def tone24k(seconds, hz=300):
    """16-bit mono PCM at 24 kHz: a tone of `seconds` (whole seconds of one period pattern)."""
    second = struct.pack("<24000h", *(round(8000 * math.sin(2 * math.pi * hz * i / 24000)) for i in range(24000)))
    whole, rest = divmod(round(seconds * 24000), 24000)
    return second * whole + second[: rest * 2]
