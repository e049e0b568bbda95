"""Speaks an answer in a voice-duplex capture and cuts it off when the user talks over it.

python3 examples/speak_barge_in.py [answer.raw]   (16-bit mono PCM at 24000 Hz; default: a tone)"""

import asyncio
import math
import struct
import sys
import time

import nimbel_capture


async def main(answer_pcm: bytes) -> None:
    async with await nimbel_capture.spawn() as capture:
        session = capture.session()
        await session.start(mode="voice-duplex", consent=True)
        answer = session.voice.play(answer_pcm)
        started = time.monotonic()

        async def barge_in():
            # Voice processing keeps the answer out of the microphone: a loud frame is the user.
            async for frame in session.frames("microphone"):
                if time.monotonic() - started > 0.5 and nimbel_capture.rms_level(frame.samples) > 0.05:
                    await answer.cancel()
                    return

        listener = asyncio.ensure_future(barge_in())
        try:
            await answer.finished
            print("the answer was heard to the end")
        except nimbel_capture.CaptureError as error:
            print(f"the answer was cut off: {error.code}")
        listener.cancel()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        pcm = open(sys.argv[1], "rb").read()
    else:
        pcm = struct.pack("<72000h", *(round(6000 * math.sin(i / 12)) for i in range(72000)))
    asyncio.run(main(pcm))
