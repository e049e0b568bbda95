"""The README's examples run against the simulated process."""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

from .helpers import SIM_PATH
from .test_fake_child import CAPTURING, FAKE_CHILD, STOPPED, line

PACKAGE = Path(__file__).resolve().parents[1]


def run(script, *args, scenario=None, program=SIM_PATH, **extra_env):
    env = dict(os.environ, NIMBEL_CAPTURE_PATH=program, NIMBEL_SIM_SCENARIO=json.dumps(scenario or {}),
               PYTHONPATH=str(PACKAGE), **extra_env)
    result = subprocess.run([sys.executable, str(PACKAGE / "examples" / script), *args], env=env,
                            capture_output=True, timeout=60, check=True)
    return result.stdout.decode()


class Examples(unittest.TestCase):
    def test_the_recording_example_writes_a_wav_of_the_microphone(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "mic.wav")
            run("record_wav.py", "1", path)
            with wave.open(path) as wav:
                self.assertEqual((wav.getframerate(), wav.getnchannels(), wav.getnframes()), (16000, 1, 16000))

    def test_the_barge_in_example_cuts_off_on_a_barge_in_and_plays_whole_without_one(self):
        # The process reports the user speaking over the answer.
        script = {"start": {"write": [CAPTURING, line({"type": "duplex", "state": "ready"})]},
                  "voice-play": {"write": [line({"type": "duplex", "state": "playing", "responseId": 1, "playbackId": 1}),
                                           line({"type": "duplex", "state": "barge-in", "responseId": 1, "elapsedMs": 300})]},
                  "voice-stop": {"write": [line({"type": "duplex", "state": "stopped", "responseId": 1, "elapsedMs": 0.02})]},
                  "stop": {"write": [STOPPED]}}
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(folder, "fake-capture")
            Path(program).write_text(f'#!/bin/sh\nexec "{sys.executable}" "{FAKE_CHILD}"\n')
            os.chmod(program, 0o700)
            self.assertIn("cut off: cancelled", run("speak_barge_in.py", program=program, FAKE_CHILD=json.dumps(script)))
        self.assertIn("heard to the end",
                      run("speak_barge_in.py", scenario={"timeScale": 4, "microphone": {"signal": {"kind": "silence"}}}))
