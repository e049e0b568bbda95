"""Records the microphone to a WAV file: python3 examples/record_wav.py [seconds] [file]

The executable comes from $NIMBEL_CAPTURE_PATH or the repository's release build."""

import sys
import wave

from nimbel_capture import SyncCapture

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
path = sys.argv[2] if len(sys.argv) > 2 else "microphone.wav"

with SyncCapture() as capture:
    pcm = capture.start(mode="mic-only", consent=True).record(seconds)
with wave.open(path, "wb") as wav:
    wav.setnchannels(1), wav.setsampwidth(2), wav.setframerate(16000)
    wav.writeframes(pcm)
print(f"wrote {path}")
