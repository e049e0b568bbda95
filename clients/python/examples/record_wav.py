"""Records the microphone to a WAV file, for `seconds` or until Ctrl-C:
python3 examples/record_wav.py [seconds] [file]"""

import sys

from nimbel_capture import SyncCapture, WavWriter

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
path = sys.argv[2] if len(sys.argv) > 2 else "microphone.wav"

with SyncCapture() as capture:
    pcm = capture.start(mode="mic-only", consent=True).record(seconds)  # Ctrl-C: what it has
with WavWriter(path) as wav:
    wav.write(pcm)
print(f"wrote {path}")
