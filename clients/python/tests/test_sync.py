import unittest

from nimbel_capture import CaptureError, SyncCapture

from .helpers import SIM_PATH, is_running


class SyncWrapper(unittest.TestCase):
    def test_record_pause_stop_and_a_failed_start(self):
        with SyncCapture(SIM_PATH, scenario={"timeScale": 4}) as capture:
            session = capture.start(mode="mic-only", consent=True, timeout=15)
            pcm = session.record(0.5)
            self.assertEqual(len(pcm), 16000)
            session.pause()
            self.assertEqual(session.state, "paused")
            session.stop()
            pid = capture.process.pid
        self.assertFalse(is_running(pid))
        with SyncCapture(SIM_PATH, scenario={"permission": {"granted": False}}) as capture:
            with self.assertRaises(CaptureError) as raised:
                capture.start(mode="mic-only", consent=True, timeout=15)
            self.assertEqual(raised.exception.code, "permission-denied")
