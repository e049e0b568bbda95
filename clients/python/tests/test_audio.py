"""Voice input in any common form becomes the process's 24 kHz mono s16le without aliasing;
recordings stream into WAV files whose header is always up to date; record() keeps what it has
on Ctrl-C."""

import math
import os
import signal
import struct
import tempfile
import unittest
from array import array

from nimbel_capture import SyncCapture, WavWriter
from nimbel_capture.voice_input import voice_pcm

from .helpers import SIM_PATH


def amplitude(pcm, rate_hz, hz):
    """Amplitude (0..1 of full scale) of `hz` in s16le samples (a single DFT bin)."""
    values = array("h")
    values.frombytes(pcm)
    w = 2 * math.pi * hz / rate_hz
    re = sum(v * math.cos(w * i) for i, v in enumerate(values))
    im = sum(v * math.sin(w * i) for i, v in enumerate(values))
    return 2 * math.hypot(re, im) / len(values) / 32768


def db(ratio):
    return 20 * math.log10(ratio)


def tone(rate_hz, seconds, tones, channels=1):
    out = []
    for i in range(round(rate_hz * seconds)):
        v = sum(level * math.sin(2 * math.pi * hz * i / rate_hz) for hz, level in tones)
        out.extend([v] * channels)
    return out


def s16(samples):
    return array("h", [round(v * 32767) for v in samples]).tobytes()


def wav(samples, rate_hz, channels, encoding):
    if encoding == "s16":
        data, tag, size = s16(samples), 1, 2
    elif encoding == "s24":
        data, tag, size = b"".join(round(v * 8388607).to_bytes(3, "little", signed=True) for v in samples), 1, 3
    else:
        data, tag, size = array("f", samples).tobytes(), 3, 4
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, tag, channels, rate_hz, rate_hz * channels * size, channels * size, size * 8)
            + b"data" + struct.pack("<I", len(data)) + data)


async def convert(source, **raw):
    return b"".join([chunk async for chunk in voice_pcm(source, **raw)])


def steady(pcm):
    """The steady part of a converted second: past the filter's start, 0.5 s long."""
    return pcm[int(0.2 * 48000):int(0.7 * 48000)]


class VoiceInput(unittest.IsolatedAsyncioTestCase):
    async def test_other_rates_are_resampled_without_folding_back_or_images(self):
        cases = [
            # rate, tones in, tone that must stay, frequencies where nothing may appear
            (48000, [(1000, 0.4), (15000, 0.4)], 1000, [9000]),  # 15 kHz would fold to 9 kHz
            (44100, [(3000, 0.4), (13000, 0.4)], 3000, [11000]),
            (8000, [(3000, 0.4)], 3000, [5000, 11000]),  # images of 3 kHz at 8 kHz
        ]
        for rate, tones, keep, silent in cases:
            with self.subTest(rate):
                out = await convert(s16(tone(rate, 1, tones)), sample_rate_hz=rate)
                self.assertLessEqual(abs(len(out) // 2 - 24000), 1)
                self.assertLess(abs(db(amplitude(steady(out), 24000, keep) / 0.4)), 0.1)
                for hz in silent:
                    self.assertLess(db(amplitude(steady(out), 24000, hz) / 0.4), -70, hz)

    async def test_wav_files_of_common_formats_and_raw_pcm_of_any_channels_become_24k_mono(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "answer.wav")
            with open(path, "wb") as file:
                file.write(wav(tone(22050, 1, [(1000, 0.5)], 2), 22050, 2, "s16"))
            streamed = wav(tone(44100, 1, [(1000, 0.5)]), 44100, 1, "f32")
            cases = [
                ("a WAV file path, 22050 Hz stereo s16", path, {}),
                ("WAV bytes, 48 kHz 24-bit", wav(tone(48000, 1, [(1000, 0.5)]), 48000, 1, "s24"), {}),
                ("WAV chunks of odd sizes, 44.1 kHz float", [streamed[:7], streamed[7:1001], streamed[1001:]], {}),
                ("raw 24 kHz s16 stereo", s16(tone(24000, 1, [(1000, 0.5)], 2)), {"channels": 2}),
                ("raw 24 kHz s16 mono, as sent", s16(tone(24000, 1, [(1000, 0.5)])), {}),
            ]
            for name, source, raw in cases:
                with self.subTest(name):
                    out = await convert(source, **raw)
                    self.assertLessEqual(abs(len(out) // 2 - 24000), 1)
                    self.assertAlmostEqual(amplitude(steady(out), 24000, 1000), 0.5, delta=0.01)


class Recording(unittest.TestCase):
    def test_the_wav_writer_keeps_its_header_up_to_date(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "rec.wav")
            with WavWriter(path) as writer:
                for size, total in ((3200, 3200), (640, 3840), (3200, 7040)):
                    writer.write(bytes(size))
                    with open(path, "rb") as file:
                        data = file.read()
                    self.assertEqual(struct.unpack_from("<I", data, 4)[0], 36 + total)
                    self.assertEqual(struct.unpack_from("<I", data, 40)[0], total)
                    self.assertEqual(len(data), 44 + total)

    def test_record_returns_what_it_has_on_ctrl_c(self):
        # In real time, so that the interrupt after three frames has a minute to arrive even on
        # a loaded machine.
        with SyncCapture(SIM_PATH) as capture:
            session = capture.start(mode="mic-only", consent=True, timeout=15)
            frames = []

            def interrupt_after_three_frames(event):
                if event.kind == "frame":
                    frames.append(event)
                    if len(frames) == 3:
                        os.kill(os.getpid(), signal.SIGINT)  # as Ctrl-C does

            session.session.add_listener(interrupt_after_three_frames)
            # A shell starts a background job with SIGINT ignored, and Python then leaves it
            # ignored; Ctrl-C in a terminal raises KeyboardInterrupt, so the test asks for that.
            previous = signal.signal(signal.SIGINT, signal.default_int_handler)
            try:
                pcm = session.record(60)
            finally:
                signal.signal(signal.SIGINT, previous)
            self.assertGreaterEqual(len(pcm), 3 * 3200)
            self.assertLess(len(pcm), 60 * 32000)
            self.assertEqual(len(pcm) % 3200, 0)
            session.stop()
