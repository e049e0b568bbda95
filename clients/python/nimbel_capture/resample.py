"""A streaming windowed-sinc resampler (Kaiser window, polyphase) for voice input: any rate to the
process's 24000 Hz. Passband flat to 90 % of the lower Nyquist frequency, at least 80 dB of
rejection from that Nyquist frequency on, so nothing above it folds back into the speech."""

from __future__ import annotations

import math
from operator import mul
from typing import Sequence

STOPBAND_DB = 80
PASSBAND_EDGE = 0.9  # of the lower of the two Nyquist frequencies
MAX_PHASES = 4096


def _bessel_i0(x: float) -> float:
    total = term = 1.0
    for k in range(1, 50):
        term *= (x / (2 * k)) ** 2
        total += term
        if term < 1e-12 * total:
            break
    return total


class Resampler:
    def __init__(self, in_rate_hz: int, out_rate_hz: int):
        if not (isinstance(in_rate_hz, int) and in_rate_hz > 0 and isinstance(out_rate_hz, int) and out_rate_hz > 0):
            raise ValueError("sample rates are whole numbers of Hz above 0")
        divisor = math.gcd(in_rate_hz, out_rate_hz)
        up, down = out_rate_hz // divisor, in_rate_hz // divisor
        if up > MAX_PHASES:
            # An unusual pair of rates: the nearest ratio with few phases (a pitch error below 1e-6).
            down, up = round(down * MAX_PHASES / up), MAX_PHASES
        self._up, self._down = up, down
        scale = min(1.0, up / down)  # the lower Nyquist, relative to the input's
        transition = (1 - PASSBAND_EDGE) * 0.5 * scale  # cycles per input sample
        cutoff = (1 + PASSBAND_EDGE) / 2 * 0.5 * scale
        half = math.ceil(math.ceil((STOPBAND_DB - 7.95) / (14.36 * transition)) / 2)
        self._half = half
        beta = 0.1102 * (STOPBAND_DB - 8.7)
        i0_beta = _bessel_i0(beta)
        self._phases: list[list[float]] = []
        for phase in range(up):
            coefficients = []
            for j in range(2 * half):
                tau = phase / up + half - 1 - j  # input samples from the output instant
                x = 2 * cutoff * tau
                sinc = 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)
                edge = tau / half
                window = 0.0 if abs(edge) >= 1 else _bessel_i0(beta * math.sqrt(1 - edge * edge)) / i0_beta
                coefficients.append(2 * cutoff * sinc * window)
            total = sum(coefficients)
            self._phases.append([c / total for c in coefficients])  # unity gain at 0 Hz
        # Input not yet fully used; _history[0] is input sample number _history_start.
        self._history: list[float] = [0.0] * (half - 1)  # silence before the first sample
        self._history_start = -(half - 1)
        self._input_count = 0
        self._next_output = 0

    def process(self, samples: Sequence[float]) -> list[float]:
        """Resamples the next input samples; returns what can be computed so far."""
        self._history.extend(samples)
        self._input_count += len(samples)
        return self._drain(None)

    def flush(self) -> list[float]:
        """The rest of the output, after the last input sample (the filter's tail over silence)."""
        total = -(-self._input_count * self._up // self._down)
        self._history.extend([0.0] * (self._half + 1))
        return self._drain(total)

    def _drain(self, limit) -> list[float]:
        out: list[float] = []
        taps = 2 * self._half
        history, start, up, down, half = self._history, self._history_start, self._up, self._down, self._half
        end = start + len(history)
        n = self._next_output
        while limit is None or n < limit:
            position = n * down
            first = position // up - half + 1
            if first + taps > end:
                break
            offset = first - start
            out.append(sum(map(mul, self._phases[position % up], history[offset:offset + taps])))
            n += 1
        self._next_output = n
        drop = max(0, (n * down) // up - half + 1 - start)
        if drop:
            del history[:drop]
            self._history_start += drop
        return out
