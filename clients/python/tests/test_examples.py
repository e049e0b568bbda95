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

PACKAGE = Path(__file__).resolve().parents[1]


def run(script, *args, scenario=None):
    env = dict(os.environ, NIMBEL_CAPTURE_PATH=SIM_PATH, NIMBEL_SIM_SCENARIO=json.dumps(scenario or {}),
               PYTHONPATH=str(PACKAGE))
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

    def test_the_barge_in_example_cuts_off_on_a_loud_microphone_only(self):
        self.assertIn("cut off: cancelled", run("speak_barge_in.py"))
        self.assertIn("heard to the end",
                      run("speak_barge_in.py", scenario={"microphone": {"signal": {"kind": "silence"}}}))
