"""Frames, gaps and gap-filled PCM, as a host that reads slowly sees them."""

import asyncio
import time
import unittest

from .helpers import next_event, spawn_sim, within


class Frames(unittest.IsolatedAsyncioTestCase):
    async def test_a_host_that_stops_reading_gets_gaps_and_silence_in_pcm(self):
        # Ten times real time: 32 frame slots and the pipe fill well within the stall.
        process = await spawn_sim({"timeScale": 10})
        try:
            session = process.session()
            frames, gaps = [], []
            session.add_listener(lambda e: frames.append(e) if e.kind == "frame" else
                                 gaps.append(e) if e.kind == "gap" else None)

            async def collect():
                return b"".join([chunk async for chunk in session.pcm("microphone")])

            pcm = asyncio.ensure_future(collect())
            await within(session.start(mode="mic-only", consent=True))
            await next_event(session, lambda e: e.kind == "frame")
            asyncio.get_running_loop().slow_callback_duration = 10  # the stall below is meant
            time.sleep(4)  # a busy host: the event loop reads nothing
            await next_event(session, lambda e: e.kind == "gap", 20)
            await next_event(session, lambda e: e.kind == "frame")
            await within(session.stop())
            data = await within(pcm, 5)

            first, last = frames[0].sequence, frames[-1].sequence
            missing = sum(gap.missing_frames for gap in gaps)
            self.assertGreater(missing, 0)
            self.assertEqual(len(frames) + missing, last - first + 1)
            self.assertEqual(len(data), (last - first + 1) * 3200)
            by_sequence = {frame.sequence: frame for frame in frames}
            for gap in gaps:
                self.assertFalse(gap.leading)
                self.assertEqual(gap.missing_ms, gap.missing_frames * 100)
                offset = (gap.from_sequence - first) * 3200
                end = offset + gap.missing_frames * 3200
                self.assertEqual(data[offset:end], bytes(end - offset))
                self.assertEqual(data[end:end + 3200], by_sequence[gap.from_sequence + gap.missing_frames].data)
        finally:
            await within(process.close())

    async def test_frame_numbers_run_on_across_captures_without_a_false_gap(self):
        process = await spawn_sim({"timeScale": 4})
        try:
            firsts = []
            for _ in range(2):
                session = process.session()
                gaps = []
                session.add_listener(lambda e: gaps.append(e) if e.kind == "gap" else None)
                frames = session.frames()
                await within(session.start(mode="mic-only", consent=True))
                firsts.append((await within(frames.__anext__())).sequence)
                await within(session.stop())
                async for _ in frames:
                    pass
                self.assertEqual(gaps, [])
            self.assertEqual(firsts[0], 0)
            self.assertGreater(firsts[1], 0)
        finally:
            await within(process.close())

    async def test_a_system_audio_stream_that_stops_is_a_hint_and_the_capture_goes_on(self):
        process = await spawn_sim({"timeScale": 4, "picker": {"answer": "select", "delayMs": 50},
                                   "systemStream": {"stopWithErrorAtMs": 1000,
                                                    "stopWithError": "The display went away."}})
        try:
            session = process.session()
            system_frame = next_event(session, lambda e: e.kind == "frame" and e.source == "system")
            hint = next_event(session, lambda e: getattr(e, "code", None) == "system-audio-stopped")
            await within(session.start(consent=True))
            await system_frame
            hint = await hint
            self.assertFalse(hint.fatal)
            self.assertIn("The display went away", hint.message)
            await next_event(session, lambda e: e.kind == "frame" and e.source == "microphone")
            self.assertEqual(session.state, "running")
            await within(session.stop())
        finally:
            await within(process.close())
