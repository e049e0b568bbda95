import unittest

from nimbel_capture import classify_status


class StatusCodes(unittest.TestCase):
    def test_texts_get_their_code_and_whether_they_ended_the_capture(self):
        cases = [
            ("error", "Microphone permission was not granted.", "permission-denied", True),
            ("error", "Could not start microphone capture: The device is busy.", "microphone-start-failed", True),
            ("error", "Could not start microphone capture: ", "unknown", True),
            ("error", "Capture consent is required.", "consent-required", False),
            ("error", "A failure the table does not know", "unknown", True),
            ("capturing", None, "resumed", False),
            ("capturing", "Microphone is still active, but system audio stopped: gone. Stop and start capture to retry.", "system-audio-stopped", False),
            ("capturing", "A hint the table does not know", "unknown", False),
            ("paused", None, "paused", False),
            ("stopped", None, "stopped", False),
            ("stopped", "Content selection was cancelled in the macOS picker.", "picker-cancelled", False),
            ("awaiting-selection", "Microphone is active. Opening the macOS source picker\u2026", "opening-picker", False),
            # The Linux platform words the texts that name its places its own way.
            ("stopped", "Content selection was cancelled in the audio source picker.", "picker-cancelled", False),
            ("capturing", "Microphone is active, but the audio source picker could not start: no server. Stop and start capture to try again.", "picker-start-failed", False),
        ]
        for state, message, code, fatal in cases:
            with self.subTest(state=state, message=message):
                meaning = classify_status(state, message)
                self.assertEqual((meaning.code, meaning.fatal), (code, fatal))
