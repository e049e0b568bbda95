#!/usr/bin/env python3
"""A minimal NimbelCapture host: records the microphone into microphone.pcm (16 kHz mono 16-bit).

    python3 minimal-host.py [CAPTURE_PROGRAM [SECONDS]]     (defaults: nimbel-capture, 10)

Ctrl-C stops early and keeps what was recorded. Exit status 0 when the capture ended with
"stopped", 1 when it failed (an "error" status, or the process died).
"""
import base64, json, signal, subprocess, sys, threading

program = sys.argv[1] if len(sys.argv) > 1 else "nimbel-capture"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
sending = threading.RLock()

def send(message):
    with sending:
        try:
            capture.stdin.write((json.dumps(message) + "\n").encode())
            capture.stdin.flush()
        except (OSError, ValueError):  # the process is gone, or its input already closed
            pass

def interrupted(signum, frame):
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a second Ctrl-C gives up at once
    send({"type": "stop"})

capture = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           start_new_session=True)  # Ctrl-C reaches only us: we send "stop"
signal.signal(signal.SIGINT, interrupted)
timer = threading.Timer(seconds, send, [{"type": "stop"}])
stopped, expected, pcm = False, None, bytearray()
try:
    send({"type": "start", "consentConfirmed": True, "mode": "mic-only"})
    timer.start()
    for line in capture.stdout:  # read promptly: a slow reader loses frames
        message = json.loads(line)
        if message["type"] == "audio_frame":
            data = base64.b64decode(message["data"])
            if expected is not None:  # numbers run on across captures: start from the first
                pcm += bytes(len(data) * (message["sequence"] - expected))  # silence for gaps
            pcm += data
            expected = message["sequence"] + 1
        elif message["type"] == "status":
            print(message["state"], message.get("message", ""), flush=True)
            if message["state"] in ("stopped", "error"):
                stopped = message["state"] == "stopped"
                break
finally:
    timer.cancel()
    with sending:
        capture.stdin.close()
    capture.terminate()  # ends it at once; it holds nothing worth saving
    capture.wait()
with open("microphone.pcm", "wb") as out:
    out.write(pcm)
print(f"{len(pcm)} bytes in microphone.pcm", flush=True)
sys.exit(0 if stopped else 1)
