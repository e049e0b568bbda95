"""WAV files written as frames arrive: the header's sizes are brought up to date after every
write, so the file is a whole WAV at any moment, also when the host is killed."""

from __future__ import annotations

import os
import struct
from typing import Union

HEADER_BYTES = 44


def _header(data_bytes: int, sample_rate_hz: int, channels: int) -> bytes:
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, channels, sample_rate_hz, sample_rate_hz * 2 * channels,
                          2 * channels, 16)
            + b"data" + struct.pack("<I", data_bytes))


class WavWriter:
    """s16le PCM into a WAV file: `with WavWriter("mic.wav") as wav: wav.write(frame.data)`."""

    def __init__(self, path: Union[str, os.PathLike], sample_rate_hz: int = 16000, channels: int = 1):
        self._file = open(path, "wb")
        self._file.write(_header(0, sample_rate_hz, channels))
        self._file.flush()
        self.bytes_written = 0

    def write(self, pcm: bytes) -> None:
        self._file.seek(HEADER_BYTES + self.bytes_written)
        self._file.write(pcm)
        self.bytes_written += len(pcm)
        self._file.seek(4)
        self._file.write(struct.pack("<I", 36 + self.bytes_written))
        self._file.seek(40)
        self._file.write(struct.pack("<I", self.bytes_written))
        self._file.flush()

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> "WavWriter":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
