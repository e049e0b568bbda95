"""What a host asks of a capture through the opt-in keys of "start": barge-in events, aligned PCM
and WAV files from capture times, the application's name; and the context managers. Against a
fake child that writes what the process would."""

import base64
import json
import os
import struct
import tempfile

import nimbel_capture

from .helpers import within
from .test_fake_child import CAPTURING, STOPPED, FakeChildCase, line

READY = line({"type": "duplex", "state": "ready"})


def frame(source, sequence, capture_time_ms, fill):
    return line({"type": "audio_frame", "source": source, "sequence": sequence, "sampleRate": 16000,
                 "channels": 1, "encoding": "pcm_s16le", "data": base64.b64encode(bytes([fill]) * 3200).decode(),
                 "captureTimeMs": capture_time_ms})


def runs(data):
    """Runs of (byte value, samples) in s16le bytes whose two bytes are equal."""
    out = []
    for value in data[::2]:
        if out and out[-1][0] == value:
            out[-1][1] += 1
        else:
            out.append([value, 1])
    return [tuple(run) for run in out]


class Idioms(FakeChildCase):
    def spawn_logged(self, script):
        self.log = os.path.join(tempfile.mkdtemp(), "control.log")
        return nimbel_capture.spawn(self.program, env={"FAKE_CHILD": json.dumps(script), "FAKE_CHILD_LOG": self.log})

    def sent(self):
        with open(self.log) as log:
            return [json.loads(entry) for entry in log]

    async def test_opt_in_keys_reach_start_and_barge_ins_arrive_in_async_with_blocks(self):
        script = {"start": {"write": [CAPTURING, READY]},
                  "voice-play": {"write": [line({"type": "duplex", "state": "playing", "responseId": 1, "playbackId": 1}),
                                           line({"type": "duplex", "state": "barge-in", "responseId": 1, "elapsedMs": 840})]},
                  "voice-stop": {"write": [line({"type": "duplex", "state": "stopped", "responseId": 1, "elapsedMs": 0.02})]},
                  "stop": {"write": [STOPPED]}}
        async with self.spawn_logged(script) as capture:
            async with capture.session() as session:
                await within(session.start("voice-duplex", consent=True, barge_in=True, timestamps=True,
                                           app_name="Notes"), 10)
                barge_ins = session.barge_ins()
                answer = session.voice.play(bytes(96000))
                barge_in = await within(barge_ins.__anext__(), 10)
                self.assertEqual((barge_in.response_id, barge_in.elapsed_ms), (1, 840))
                await within(answer.cancel(), 10)
                self.assertTrue(answer.done)
            self.assertEqual((await session.ended).code, "stopped")  # the block stopped it
            pid = capture.pid
        self.assertFalse(capture.alive)
        self.assertEqual(self.sent()[0], {"type": "start", "consentConfirmed": True, "mode": "voice-duplex",
                                          "bargeIn": True, "timestamps": True, "appName": "Notes"})
        self.assertIsInstance(pid, int)

    async def test_aligned_wav_files_start_at_one_instant_with_silence_for_late_starts_and_holes(self):
        script = {"start": {"write": [
            CAPTURING,
            frame("microphone", 0, 20, 1),  # the capture's first frame: the origin
            frame("system", 0, 170, 2),  # 150 ms late
            frame("microphone", 1, 120, 3),
            frame("system", 1, 270, 4),
            frame("microphone", 2, 222, 5),  # 2 ms off: left alone
            frame("system", 3, 470, 6),  # one frame dropped: a 100 ms hole
            frame("system", 4, 540, 7),  # overlaps the one before by 30 ms
        ]}, "stop": {"write": [STOPPED]}}
        with tempfile.TemporaryDirectory() as folder:
            files = {"microphone": os.path.join(folder, "mic.wav"), "system": os.path.join(folder, "system.wav")}
            async with self.spawn_logged(script) as capture:
                session = capture.session()
                written = session.record_wav(files, align=True)
                plain = session.pcm("system")
                system_frames = session.frames("system")
                await within(session.start(consent=True), 10)
                async for event in system_frames:
                    if event.sequence == 4:
                        break
                await within(session.stop(), 10)
                await within(written, 10)
                plain_data = b"".join([chunk async for chunk in plain])
            self.assertTrue(self.sent()[0]["timestamps"])
            contents = {}
            for source, path in files.items():
                with open(path, "rb") as wav:
                    data = wav.read()
                self.assertEqual(struct.unpack_from("<I", data, 40)[0], len(data) - 44)
                contents[source] = runs(data[44:])
        self.assertEqual(contents["microphone"], [(1, 1600), (3, 1600), (5, 1600)])
        self.assertEqual(contents["system"], [(0, 2400), (2, 1600), (4, 1600), (0, 1600), (6, 1600), (7, 1120)])
        self.assertEqual(runs(plain_data), [(2, 1600), (4, 1600), (0, 1600), (6, 1600), (7, 1600)])
