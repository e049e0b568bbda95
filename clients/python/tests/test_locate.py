"""Finding the capture program: explicit path, $NIMBEL_CAPTURE_PATH, the PATH, the checkout's
release build; the simulated program only when asked for."""

import os
import re
import tempfile
import unittest
from pathlib import Path

import nimbel_capture
from nimbel_capture import CaptureError, find_capture_path

REPO = Path(__file__).resolve().parents[3]
CHECKOUT_REAL = REPO / "build" / "release" / "src" / "nimbel-capture"
CHECKOUT_SIM = REPO / "build" / "release" / "src" / "nimbel-capture-sim"


def program(directory, name):
    path = Path(directory, name)
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(0o755)
    return str(path)


class Locate(unittest.TestCase):
    def test_the_program_is_looked_for_in_order_and_a_missing_one_names_every_place(self):
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as empty:
            on_path = program(folder, "nimbel-capture")
            sim_on_path = program(folder, "nimbel-capture-sim")
            explicit = program(folder, "my-capture")
            not_executable = Path(folder, "plain-file")
            not_executable.write_text("")
            if CHECKOUT_REAL.exists():
                unasked = {"found": str(CHECKOUT_REAL)}
            else:
                unasked = {"error": [r"NIMBEL_CAPTURE_PATH \(not set\)", rf"the PATH \({empty}\)",
                                     re.escape(str(CHECKOUT_REAL))]}
            cases = [
                ("explicit path first", dict(path=explicit, env={"NIMBEL_CAPTURE_PATH": on_path, "PATH": folder}), {"found": explicit}),
                ("then $NIMBEL_CAPTURE_PATH", dict(env={"NIMBEL_CAPTURE_PATH": explicit, "PATH": folder}), {"found": explicit}),
                ("then the PATH", dict(env={"PATH": f"{empty}:{folder}"}), {"found": on_path}),
                ("a bare name is searched", dict(path="my-capture", env={"PATH": folder}), {"found": explicit}),
                ("simulated when asked for", dict(simulated=True, env={"NIMBEL_CAPTURE_PATH": explicit, "PATH": folder}), {"found": sim_on_path}),
                ("simulated from the checkout", dict(simulated=True, env={"PATH": empty}), {"found": str(CHECKOUT_SIM)}),
                ("never the simulated one unasked", dict(env={"PATH": empty}), unasked),
                ("an explicit path that is missing", dict(path=str(Path(folder, "gone")), env={"PATH": folder}), {"error": [r"given path .*gone is not an executable file"]}),
                ("a variable naming a file that cannot run", dict(env={"NIMBEL_CAPTURE_PATH": str(not_executable), "PATH": folder}), {"error": [r"\$NIMBEL_CAPTURE_PATH .*plain-file"]}),
            ]
            for name, options, expected in cases:
                with self.subTest(name):
                    if "found" in expected:
                        self.assertEqual(find_capture_path(**options), expected["found"])
                        continue
                    with self.assertRaises(CaptureError) as raised:
                        find_capture_path(**options)
                    self.assertEqual(raised.exception.code, "not-found")
                    for pattern in expected["error"]:
                        self.assertRegex(str(raised.exception), pattern)
                    self.assertNotIn("nimbel-capture-sim", str(raised.exception))


class SpawnNotFound(unittest.IsolatedAsyncioTestCase):
    async def test_spawn_raises_not_found_instead_of_a_bare_os_error(self):
        with self.assertRaises(CaptureError) as raised:
            await nimbel_capture.spawn("/nonexistent/nimbel-capture")
        self.assertEqual(raised.exception.code, "not-found")
        self.assertIn("/nonexistent/nimbel-capture", str(raised.exception))
