"""A child that writes what no capture process should: the host never crashes or hangs, every bad
line becomes a protocol-error event, and reading goes on."""

import base64
import json
import os
import stat
import sys
import tempfile
import unittest
from pathlib import Path

import nimbel_capture
from nimbel_capture import CaptureError
from nimbel_capture.wire import LineSplitter

from .helpers import next_event, within

FAKE_CHILD = Path(__file__).resolve().parent / "fixtures" / "fake_child.py"


def line(message):
    return json.dumps(message) + "\n"


CAPTURING = line({"type": "status", "state": "capturing", "message": "Microphone-only capture is active."})
STOPPED = line({"type": "status", "state": "stopped"})


def frame_line(number, **extra):
    message = {"type": "audio_frame", "source": "microphone", "sequence": number, "sampleRate": 16000,
               "channels": 1, "encoding": "pcm_s16le",
               "data": base64.b64encode(bytes([number % 256]) * 3200).decode()}
    message.update(extra)
    return line(message)


class FakeChildCase(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.program = os.path.join(folder.name, "fake-capture")
        Path(self.program).write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_CHILD}"\n')
        os.chmod(self.program, stat.S_IRWXU)

    async def spawn_fake(self, script):
        return await nimbel_capture.spawn(self.program, env={"FAKE_CHILD": json.dumps(script)})


class BadLines(FakeChildCase):
    async def test_a_bad_line_becomes_a_protocol_error_and_reading_goes_on(self):
        not_utf8 = b'{"type":"status","state":"capturing","message":"\xff"}\n'
        cases = [
            ("not JSON", '{"type":"status",\n', "bad-json"),
            ("null", "null\n", "not-an-object"),
            ("an array", "[1,2]\n", "not-an-object"),
            ("frame data of the wrong type", frame_line(0, data=5), "bad-message"),
            ("frame data that is not base64", frame_line(0, data="AA!A"), "bad-base64"),
            ("a sequence that is no number", frame_line(0, **{"sequence": "0"}), "bad-message"),
            ("a boolean sample rate", frame_line(0, channels=True), "bad-message"),
            ("a status state of the wrong type", line({"type": "status", "state": 7}), "bad-message"),
            ("an unknown type", line({"type": "hello"}), "bad-message"),
            ("a line over 12000 bytes", line({"type": "status", "state": "capturing", "message": "x" * 13000}), "too-long"),
            ("not UTF-8", "base64:" + base64.b64encode(not_utf8).decode(), "bad-json"),
            ("a sequence years ahead", frame_line(10**12), "sequence-jump"),
        ]
        for name, bad, reason in cases:
            with self.subTest(name):
                process = await self.spawn_fake({"start": {"write": [CAPTURING, frame_line(0), bad, frame_line(1)]},
                                                 "stop": {"write": [STOPPED]}})
                try:
                    session = process.session()
                    errors, frames = [], []
                    session.add_listener(lambda e: errors.append(e) if e.kind == "protocol-error" else
                                         frames.append(e.sequence) if e.kind == "frame" else None)
                    last = next_event(session, lambda e: e.kind == "frame" and e.sequence == 1, 10)
                    await within(session.start(mode="mic-only", consent=True), 10)
                    await last
                    self.assertEqual([e.reason for e in errors], [reason])
                    self.assertLessEqual(len(errors[0].line), 200)
                    if reason != "sequence-jump":
                        self.assertEqual(frames, [0, 1])
                    await within(session.stop(), 10)
                finally:
                    await within(process.close(), 10)

    async def test_sequences_a_step_back_starts_a_new_numbering_and_a_step_forward_is_a_gap(self):
        cases = [
            ("back to 0", [0, 1, 2, 0, 1], []),
            ("back, then a real gap", [0, 1, 2, 1, 4], [(2, 2)]),
            ("forward", [0, 3, 4], [(1, 2)]),
        ]
        for name, sequences, expected_gaps in cases:
            with self.subTest(name):
                process = await self.spawn_fake({"start": {"write": [CAPTURING] + [frame_line(s) for s in sequences]},
                                                 "stop": {"write": [STOPPED]}})
                try:
                    session = process.session()
                    gaps, frames = [], []
                    session.add_listener(lambda e: gaps.append((e.from_sequence, e.missing_frames)) if e.kind == "gap"
                                         else frames.append(e.sequence) if e.kind == "frame" else None)
                    pcm = session.pcm("microphone")
                    done = next_event(session, lambda e: e.kind == "frame" and len(frames) == len(sequences), 10)
                    await within(session.start(mode="mic-only", consent=True), 10)
                    await done
                    await within(session.stop(), 10)
                    data = b"".join([chunk async for chunk in pcm])
                    self.assertEqual(frames, sequences)
                    self.assertEqual(gaps, expected_gaps)
                    missing = sum(count for _, count in expected_gaps)
                    self.assertEqual(len(data), (len(sequences) + missing) * 3200)
                finally:
                    await within(process.close(), 10)


class ChildDies(FakeChildCase):
    async def test_everything_settles_when_the_child_dies_while_starting(self):
        process = await self.spawn_fake({"start": {"write": [line({"type": "status", "state": "awaiting-selection",
                                                                    "message": "Requesting microphone access."})],
                                                   "exit": 3}})
        session = process.session()
        frames = session.frames()
        with self.assertRaises(CaptureError) as raised:
            await within(session.start(mode="mic-only", consent=True), 10)
        self.assertEqual(raised.exception.code, "exited")
        self.assertIn("exited with status 3", str(raised.exception))
        self.assertEqual([f async for f in frames], [])
        self.assertEqual((await within(session.ended, 1)).code, "exited")
        await within(session.stop(), 1)
        await within(process.close(), 5)
        with self.assertRaises(CaptureError) as raised:
            await within(process.session().start(consent=True), 1)
        self.assertEqual(raised.exception.code, "exited")

    async def test_a_playing_answer_settles_when_the_child_dies(self):
        process = await self.spawn_fake({
            "start": {"write": [CAPTURING, line({"type": "duplex", "state": "ready"})]},
            "voice-play": {"write": [line({"type": "duplex", "state": "playing", "responseId": 1, "playbackId": 1})],
                           "exit": 0}})
        session = process.session()
        await within(session.start(mode="voice-duplex", consent=True), 10)
        answer = session.voice.play(bytes(48000))
        with self.assertRaises(CaptureError) as raised:
            await within(answer.finished, 10)
        self.assertEqual(raised.exception.code, "exited")
        await within(answer.cancel(), 1)
        await within(process.close(), 5)


class Lines(unittest.TestCase):
    def test_lines_are_cut_the_same_whatever_the_chunks_and_an_overlong_one_is_dropped(self):
        data = '{"a":1}\n\n'.encode() + b"y" * 50 + '\n{"b":"\u2026"}\ntail'.encode()
        for size in (1, 2, 3, 7, 64, len(data)):
            lines, too_long = [], []
            splitter = LineSplitter(40, lines.append, too_long.append)
            for at in range(0, len(data), size):
                splitter.push(data[at:at + size])
            self.assertEqual(lines, [b'{"a":1}', b"", '{"b":"\u2026"}'.encode()], size)
            self.assertEqual(len(too_long), 1, size)
