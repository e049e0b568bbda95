"""What a host sees of a capture's life on the simulated process: everything settles, also where
the process answers nothing, and no child is left behind."""

import asyncio
import subprocess
import sys
import unittest

from nimbel_capture import CaptureError

from .helpers import SIM_PATH, is_running, next_event, record_sent, spawn_sim, within


class Lifecycle(unittest.IsolatedAsyncioTestCase):
    async def test_microphone_capture_starts_pauses_resumes_stops_and_close_ends_the_child(self):
        process = await spawn_sim({"timeScale": 4})
        session = process.session()
        frames = session.frames()
        await within(session.start(mode="mic-only", consent=True))
        self.assertEqual(session.state, "running")
        frame = await within(frames.__anext__())
        self.assertEqual((frame.source, len(frame.samples), frame.duration_ms), ("microphone", 1600, 100))
        self.assertTrue(any(abs(s) > 1000 for s in frame.samples))
        await within(session.pause())
        self.assertEqual(session.state, "paused")
        await within(session.pause(), 1)  # nothing to do
        await within(session.resume())
        await within(session.stop())
        self.assertEqual(session.end_reason.code, "stopped")
        await within(session.stop(), 1)  # the process would answer nothing
        with self.assertRaises(CaptureError) as raised:
            await within(session.pause(), 1)
        self.assertEqual(raised.exception.code, "stopped")
        pid = process.pid
        await within(process.close())
        self.assertFalse(is_running(pid))

    async def test_a_start_that_fails_raises_its_code_and_the_session_ends_by_itself(self):
        cases = [
            ("permission refused", "mic-only", {"permission": {"granted": False}}, "permission-denied", None),
            ("picker cancelled", "full", {"picker": {"answer": "cancel", "delayMs": 50}}, "picker-cancelled", None),
            ("engine failure", "mic-only", {"engineStartError": "The device is busy."}, "microphone-start-failed", "The device is busy."),
            ("voice processing failure", "voice-duplex", {"voiceProcessing": "fails", "voiceProcessingError": "No echo canceller."}, "microphone-start-failed", "No echo canceller."),
        ]
        for name, mode, scenario, code, reason in cases:
            with self.subTest(name):
                process = await spawn_sim(scenario)
                try:
                    session = process.session()
                    with self.assertRaises(CaptureError) as raised:
                        await within(session.start(mode=mode, consent=True))
                    self.assertEqual(raised.exception.code, code)
                    if reason:
                        self.assertTrue(raised.exception.status.message.endswith(reason))
                    self.assertEqual(session.state, "ended")
                    await within(session.stop(), 1)
                    for operation in (session.pause, session.resume):
                        with self.assertRaises(CaptureError) as raised:
                            await within(operation(), 1)
                        self.assertEqual(raised.exception.code, code)
                    process.session()  # the process is idle again
                finally:
                    await within(process.close())

    async def test_no_consent_a_stop_while_the_permission_is_asked_and_a_second_live_session(self):
        process = await spawn_sim({"permission": {"granted": True, "delayMs": 3000}})
        try:
            # A refused start ends its session: its iterators and `ended` settle.
            for options, code in ((dict(mode="mic-only", consent=False), "consent-required"),
                                  (dict(mode="mic-onyl", consent=True), "invalid-argument")):
                refused = process.session()
                frames = refused.frames()
                with self.assertRaises(CaptureError) as raised:
                    await refused.start(**options)
                self.assertEqual(raised.exception.code, code)
                self.assertEqual(refused.state, "ended")
                self.assertEqual((await within(refused.ended, 1)).code, code)
                self.assertEqual([f async for f in frames], [])
            session = process.session()
            asked = next_event(session, lambda e: getattr(e, "code", None) == "requesting-microphone")
            started = asyncio.ensure_future(session.start(mode="mic-only", consent=True))
            await asked
            with self.assertRaises(CaptureError):
                process.session()
            await within(session.stop())
            with self.assertRaises(CaptureError) as raised:
                await within(started)
            self.assertEqual(raised.exception.code, "stopped")
        finally:
            await within(process.close())

    async def test_a_process_that_dies_settles_everything_and_writing_to_it_is_harmless(self):
        process = await spawn_sim({"timeScale": 2})
        session = process.session()
        await within(session.start(mode="mic-only", consent=True))
        process._child.kill()
        reason = await within(session.ended)
        self.assertEqual(reason.code, "exited")
        self.assertFalse(process.send({"type": "stop"}))
        await within(session.stop(), 1)
        with self.assertRaises(CaptureError) as raised:  # a new session says why it cannot start
            await within(process.session().start(mode="mic-only", consent=True), 1)
        self.assertEqual(raised.exception.code, "exited")
        await within(process.close(), 5)

    async def test_close_stops_a_live_capture_first(self):
        process = await spawn_sim({"timeScale": 2})
        sent = record_sent(process)
        session = process.session()
        await within(session.start(mode="mic-only", consent=True))
        await within(process.close())
        self.assertEqual([m["type"] for m in sent], ["start", "stop"])
        self.assertEqual(session.end_reason.code, "stopped")

    async def test_a_host_that_exits_without_closing_leaves_no_child_behind(self):
        script = (
            "import asyncio, nimbel_capture\n"
            "async def main():\n"
            f"    process = await nimbel_capture.spawn({SIM_PATH!r})\n"
            "    await process.session().start(mode='mic-only', consent=True)\n"
            "    print(process.pid, flush=True)\n"
            "asyncio.run(main())\n"
        )
        output = await asyncio.to_thread(
            subprocess.run, [sys.executable, "-c", script], capture_output=True, timeout=30,
            cwd=str(__import__("pathlib").Path(__file__).resolve().parents[1]))
        pid = int(output.stdout.decode().split()[0])

        async def gone():
            while is_running(pid):
                await asyncio.sleep(0.05)

        await within(gone(), 10)
