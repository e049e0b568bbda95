"""Speaks an answer in a voice-duplex capture and cuts it off when the user talks over it.

python3 examples/speak_barge_in.py [answer.wav]   (any WAV; without it, three seconds of a tone)"""

import asyncio
import math
import struct
import sys

import nimbel_capture


async def main(answer) -> None:
    async with nimbel_capture.spawn() as capture, capture.session() as session:
        await session.start("voice-duplex", consent=True, barge_in=True)
        barge_ins = session.barge_ins()
        playback = session.voice.play(answer)  # a WAV path, or raw s16le mono at 24000 Hz
        heard = asyncio.ensure_future(playback.finished)
        user_spoke = asyncio.ensure_future(barge_ins.__anext__())
        await asyncio.wait([heard, user_spoke], return_when=asyncio.FIRST_COMPLETED)
        if user_spoke.done():
            await playback.cancel()  # the user speaks: stop at once
        user_spoke.cancel()
        try:
            await heard
            print("the answer was heard to the end")
        except nimbel_capture.CaptureError as error:
            print(f"the answer was cut off: {error.code}")


if __name__ == "__main__":
    tone = struct.pack("<72000h", *(round(6000 * math.sin(i / 12)) for i in range(72000)))
    asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else tone))
