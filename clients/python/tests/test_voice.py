"""Voice answers in a voice-duplex capture: packets, pacing, cut-offs and cancel."""

import asyncio
import base64
import time
import unittest

from nimbel_capture import CaptureError

from .helpers import next_event, record_sent, spawn_sim, tone24k, within


async def duplex_session(scenario):
    process = await spawn_sim(scenario)
    sent = record_sent(process)
    session = process.session()
    duplex = []
    session.add_listener(lambda e: duplex.append(e) if e.kind == "duplex" else None)
    await within(session.start(mode="voice-duplex", consent=True))
    return process, sent, session, duplex


def packets(sent):
    return [m for m in sent if m["type"] == "voice-play"]


class Voice(unittest.IsolatedAsyncioTestCase):
    async def assertCut(self, future, code, seconds=15):
        with self.assertRaises(CaptureError) as raised:
            await within(asyncio.shield(future), seconds)
        self.assertEqual(raised.exception.code, code)

    async def test_an_answer_goes_out_in_numbered_packets_and_finishes_on_its_last_drained(self):
        process, sent, session, duplex = await duplex_session({"timeScale": 2})
        try:
            async def chunks():
                clip = tone24k(0.3)
                yield clip[:777]
                yield clip[777:14401]

            for name, source, size in [("bytes", tone24k(1.0), 48000), ("odd chunks", chunks(), 14400)]:
                with self.subTest(name):
                    sent.clear()
                    playback = session.voice.play(source)
                    await within(playback.finished, 20)
                    sizes = [len(base64.b64decode(p["data"])) for p in packets(sent)]
                    self.assertTrue(all(0 < s <= 1920 and s % 2 == 0 for s in sizes), sizes)
                    self.assertEqual(sum(sizes), size)
                    self.assertEqual([p["playbackId"] for p in packets(sent)], list(range(1, len(sizes) + 1)))
                    self.assertTrue(all(p["responseId"] == playback.response_id for p in packets(sent)))
                    drained = [d for d in duplex if d.state == "drained" and d.response_id == playback.response_id]
                    self.assertEqual(drained[-1].playback_id, len(sizes))
            await within(session.voice.play(b"").finished, 1)
        finally:
            await within(process.close())

    async def test_a_long_unpaced_answer_never_overflows_the_queue_and_cancel_stops_it(self):
        process, sent, session, duplex = await duplex_session({"timeScale": 1})
        try:
            playing = next_event(session, lambda e: e.kind == "duplex" and e.state == "playing")
            playback = session.voice.play(tone24k(60), pace=False)
            playing = await playing
            playing_at = time.monotonic()
            await asyncio.sleep(1.5)  # let about 1.5 s be heard; the check below allows any amount
            sent_bytes = sum(len(base64.b64decode(p["data"])) for p in packets(sent))
            # Ahead of what has been heard by at most 1.8 MB (the library's bound below 2 MB).
            heard_bytes = (time.monotonic() - playing_at + 0.5) * 48000
            self.assertTrue(1_000_000 < sent_bytes <= 1_800_000 + heard_bytes, sent_bytes)
            await within(playback.cancel())
            await self.assertCut(playback.finished, "cancelled")
            stop_at = next(i for i, m in enumerate(sent) if m["type"] == "voice-stop")
            self.assertEqual(packets(sent[stop_at + 1:]), [])
            mine = [d.state for d in duplex if d.response_id == playing.response_id]
            self.assertEqual(mine, ["playing", "stopped"])  # never cut to start afresh
            await within(playback.cancel(), 1)
        finally:
            await within(process.close())

    async def test_a_newer_answer_cuts_off_the_one_playing(self):
        process, _, session, _ = await duplex_session({"timeScale": 2})
        try:
            playing = next_event(session, lambda e: e.kind == "duplex" and e.state == "playing")
            first = session.voice.play(tone24k(20))
            await playing
            second = session.voice.play(tone24k(0.3))
            self.assertGreater(second.response_id, first.response_id)
            await self.assertCut(first.finished, "superseded")
            await within(second.finished)
            await within(session.stop())
            mic_only = process.session()
            await within(mic_only.start(mode="mic-only", consent=True))
            await self.assertCut(mic_only.voice.play(tone24k(0.1)).finished, "invalid-state", 1)
        finally:
            await within(process.close())

    async def test_a_device_change_cuts_the_answer_off_and_a_failed_restart_ends_the_capture(self):
        with self.subTest("restart succeeds"):
            process, _, session, _ = await duplex_session(
                {"timeScale": 1, "engines": [{"configurationChangesAtMs": [1500]}]})
            try:
                restarted = next_event(session, lambda e: getattr(e, "code", None) == "microphone-restarted", 20)
                ready = next_event(session, lambda e: e.kind == "duplex" and e.state == "ready", 20)
                playback = session.voice.play(tone24k(30))
                await self.assertCut(playback.finished, "device-changed", 20)
                await restarted
                await ready
                await within(session.voice.play(tone24k(0.2)).finished)
            finally:
                await within(process.close())
        with self.subTest("restart fails"):
            process, _, session, _ = await duplex_session(
                {"timeScale": 1, "engines": [{"configurationChangesAtMs": [1500]},
                                             {"engineStartError": "The device was removed."}]})
            try:
                playback = session.voice.play(tone24k(30))
                reason = await within(session.ended, 20)
                self.assertEqual(reason.code, "microphone-restart-failed")
                self.assertTrue(reason.error.status.message.endswith("The device was removed."))
                await self.assertCut(playback.finished, "device-changed", 1)  # "recovering" came first
                await within(playback.cancel(), 1)
                await within(session.stop(), 1)
            finally:
                await within(process.close())

    async def test_an_answer_played_while_paused_waits_for_resume_then_plays_whole(self):
        # The process drops packets while paused, so the library must hold them back.
        process, sent, session, _ = await duplex_session({"timeScale": 1})
        try:
            await within(session.pause())
            playback = session.voice.play(tone24k(1))
            await asyncio.sleep(0.3)  # a while paused; nothing may go out meanwhile
            self.assertEqual(packets(sent), [])
            await within(session.resume())
            await within(playback.finished, 20)
            self.assertEqual(sum(len(base64.b64decode(p["data"])) for p in packets(sent)), 48000)
        finally:
            await within(process.close())
