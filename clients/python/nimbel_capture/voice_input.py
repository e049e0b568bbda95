"""Voice input in any common form, as the process's 24000 Hz mono s16le: WAV files (8/16/24/32-bit
integer, 32/64-bit float, any channel count and rate) and raw s16le PCM of a given rate and
channel count. Channels are averaged; other rates go through the windowed-sinc resampler."""

from __future__ import annotations

import asyncio
import os
import struct
from array import array
from typing import AsyncIterable, AsyncIterator, Iterable, Optional, Union

from .events import CaptureError
from .resample import Resampler

VOICE_RATE_HZ = 24000
SLICE_FRAMES = 2048  # input converted at a time: about 20 ms of the event loop when resampled

# What play() takes: WAV or raw s16le bytes, an iterable of them, or the path of a file.
VoiceInput = Union[str, os.PathLike, bytes, bytearray, memoryview, Iterable[bytes], AsyncIterable[bytes]]

# encoding: (bytes per sample, array type code or None, scale to -1..1)
_ENCODINGS = {"u8": (1, "B", 1 / 128), "s16": (2, "h", 1 / 32768), "s24": (3, None, 1 / 8388608),
              "s32": (4, "i", 1 / 2147483648), "f32": (4, "f", 1.0), "f64": (8, "d", 1.0)}


def _wav_format(fmt: bytes) -> tuple[int, int, str]:
    if len(fmt) < 16:
        raise CaptureError("invalid-input", "a WAV file with a short format chunk")
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == 0xFFFE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]  # extensible: the sub-format
    encoding = ({8: "u8", 16: "s16", 24: "s24", 32: "s32"} if tag == 1 else
                {32: "f32", 64: "f64"} if tag == 3 else {}).get(bits)
    if encoding is None or channels < 1 or rate < 1:
        raise CaptureError("invalid-input",
                           f"an unsupported WAV format (tag {tag}, {bits} bits, {channels} channels)")
    return rate, channels, encoding


def _samples(data: bytes, encoding: str) -> list[float]:
    size, code, scale = _ENCODINGS[encoding]
    if code is None:  # 24-bit
        values = [int.from_bytes(data[i:i + 3], "little", signed=True) for i in range(0, len(data), 3)]
    else:
        packed = array(code)
        packed.frombytes(data)
        values = list(packed)
        if encoding == "u8":
            values = [v - 128 for v in values]
    return [v * scale for v in values]


def _to_s16(samples: list[float]) -> bytes:
    return array("h", [max(-32768, min(32767, round(v * 32768))) for v in samples]).tobytes()


async def _chunks(source: VoiceInput) -> AsyncIterator[bytes]:
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as file:
            yield file.read()
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield bytes(source)
    elif hasattr(source, "__aiter__"):
        async for chunk in source:  # type: ignore[union-attr]
            yield bytes(chunk)
    else:
        for chunk in source:  # type: ignore[union-attr]
            yield bytes(chunk)


async def voice_pcm(source: VoiceInput, sample_rate_hz: int = VOICE_RATE_HZ,
                    channels: int = 1) -> AsyncIterator[bytes]:
    """The input as 24000 Hz mono s16le, chunk by chunk. A WAV header is recognised by its "RIFF"
    and "WAVE" marks; anything else is raw s16le of `sample_rate_hz` and `channels`."""
    pending = b""
    fmt: Optional[tuple[int, int, str]] = None
    data_left: float = float("inf")
    resampler: Optional[Resampler] = None

    def begin(found: tuple[int, int, str]) -> None:
        nonlocal fmt, resampler
        fmt = found
        if found[0] != VOICE_RATE_HZ:
            resampler = Resampler(found[0], VOICE_RATE_HZ)

    def convert(data: bytes) -> bytes:
        rate, count, encoding = fmt  # type: ignore[misc]
        if encoding == "s16" and count == 1 and resampler is None:
            return data
        values = _samples(data, encoding)
        mono = values if count == 1 else [sum(values[i:i + count]) / count for i in range(0, len(values), count)]
        return _to_s16(resampler.process(mono) if resampler is not None else mono)

    def raw_format() -> tuple[int, int, str]:
        if not (isinstance(sample_rate_hz, int) and sample_rate_hz >= 1 and isinstance(channels, int) and channels >= 1):
            raise CaptureError("invalid-input", "raw PCM needs a whole sample rate and channel count above 0")
        return sample_rate_hz, channels, "s16"

    async for chunk in _chunks(source):
        pending += chunk
        if fmt is None:
            if len(pending) < 12:
                continue
            if pending[0:4] != b"RIFF" or pending[8:12] != b"WAVE":
                begin(raw_format())
            else:
                # Chunks up to "data": "fmt " gives the format; others are skipped.
                at, found, header_done = 12, None, False
                while len(pending) >= at + 8:
                    chunk_id, size = pending[at:at + 4], struct.unpack_from("<I", pending, at + 4)[0]
                    if chunk_id == b"data":
                        if found is None:
                            raise CaptureError("invalid-input", "a WAV file without a format chunk before its data")
                        data_left = float("inf") if size in (0, 0xFFFFFFFF) else size  # streamed WAVs leave it open
                        pending = pending[at + 8:]
                        header_done = True
                        break
                    if len(pending) < at + 8 + size:
                        break
                    if chunk_id == b"fmt ":
                        found = _wav_format(pending[at + 8:at + 8 + size])
                    at += 8 + size + (size & 1)
                if not header_done:
                    continue
                begin(found)  # type: ignore[arg-type]
        frame_bytes = _ENCODINGS[fmt[2]][0] * fmt[1]  # type: ignore[index]
        usable = int(min(len(pending), data_left))
        whole = usable - usable % frame_bytes
        # Converted in slices, so that the event loop gets a turn between them.
        step = SLICE_FRAMES * frame_bytes
        for at in range(0, whole, step):
            out = convert(pending[at:min(at + step, whole)])
            if out:
                yield out
            await asyncio.sleep(0)
        data_left -= whole
        pending = pending[whole:]
        if data_left == 0:
            pending = b""  # chunks after the data are not audio
    if fmt is None and pending:
        begin(raw_format())  # shorter than a WAV header: raw PCM
        whole = len(pending) - len(pending) % (2 * fmt[1])  # type: ignore[index]
        if whole:
            yield convert(pending[:whole])
    if resampler is not None:
        tail = resampler.flush()
        if tail:
            yield _to_s16(tail)
