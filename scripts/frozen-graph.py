#!/usr/bin/env python3
"""Shows what nimbel-capture says while PipeWire's graph is frozen and its pulse server answers.

Starts a private PipeWire (scripts/private-pipewire-server.sh), plays a tone into the
microphone and one into the speakers, starts a full capture, stops the `pipewire` process
(SIGSTOP) FREEZE_AT seconds after "capturing", lets it go on (SIGCONT) FROZEN seconds later and
watches AFTER seconds more. Prints every status line and, per source, when frames stopped and
came back and how many arrived in the first second after the thaw, times relative to the freeze.

  python3 scripts/frozen-graph.py [--freeze-at 2] [--frozen 10] [--after 6]

Needs the release build (scripts/build.sh release).
"""
import argparse
import json
import os
import signal
import subprocess
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAPTURE = os.path.join(ROOT, "build/release/src/nimbel-capture")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--freeze-at", type=float, default=2.0)
    parser.add_argument("--frozen", type=float, default=10.0)
    parser.add_argument("--after", type=float, default=6.0)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="nimbel-frozen.")
    server = subprocess.Popen(
        ["bash", os.path.join(ROOT, "scripts/private-pipewire-server.sh"), folder],
        stdout=subprocess.PIPE, text=True)
    pulse = server.stdout.readline().strip()
    server.stdout.readline()
    if not pulse.startswith("PULSE_SERVER="):
        raise SystemExit("the private PipeWire did not start")
    env = dict(os.environ, PULSE_SERVER=pulse.split("=", 1)[1], DISPLAY="", WAYLAND_DISPLAY="")
    with open(os.path.join(folder, "pipewire.pid")) as pid_file:
        graph = int(pid_file.read())

    tones = [subprocess.Popen(
        "sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 120 sine %d gain -6 | "
        "pacat --raw -d %s --rate=48000 --channels=1 --format=s16le --latency-msec=20" % (hz, sink),
        shell=True, env=env, start_new_session=True) for sink, hz in (("micfeed", 440),
                                                                      ("speakers", 1000))]
    capture = subprocess.Popen([CAPTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               env=env, text=True)
    events = []  # (monotonic time, message)
    capturing = threading.Event()

    def read():
        for line in capture.stdout:
            message = json.loads(line)
            events.append((time.monotonic(), message))
            if message.get("type") == "status" and message.get("state") == "capturing":
                capturing.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    started = time.monotonic()
    capture.stdin.write(json.dumps({"type": "start", "consentConfirmed": True}) + "\n")
    capture.stdin.flush()
    try:
        if not capturing.wait(20):
            raise SystemExit("no capturing status")
        time.sleep(args.freeze_at)
        frozen_at = time.monotonic()
        os.kill(graph, signal.SIGSTOP)
        time.sleep(args.frozen)
        thawed_at = time.monotonic()
        os.kill(graph, signal.SIGCONT)
        time.sleep(args.after)
        capture.stdin.write(json.dumps({"type": "stop"}) + "\n")
        capture.stdin.flush()
        time.sleep(1.0)
    finally:
        os.kill(graph, signal.SIGCONT)
        capture.stdin.close()
        capture.terminate()  # it runs until its host ends it
        capture.wait(10)
        for tone in tones:
            os.killpg(tone.pid, signal.SIGKILL)
        server.terminate()
        server.wait(10)
        subprocess.run(["rm", "-rf", folder])

    def at(t):
        return "%+7.2f s" % (t - frozen_at)

    print("load: %s" % open("/proc/loadavg").read().strip())
    print("times from the SIGSTOP of pipewire; start sent at %s, SIGCONT at %s"
          % (at(started), at(thawed_at)))
    for t, message in events:
        if message.get("type") != "audio_frame":
            print("%s  %s" % (at(t), json.dumps(message)))
    for source in ("microphone", "system"):
        frames = [t for t, m in events if m.get("type") == "audio_frame" and m["source"] == source]
        before = [t for t in frames if t < frozen_at]
        during = [t for t in frames if frozen_at <= t < thawed_at]
        after = [t for t in frames if t >= thawed_at]
        burst = [t for t in after if t < thawed_at + 1.0]
        print("%-10s frames: %d before the freeze (last at %s), %d while frozen%s, "
              "first after the thaw at %s, %d in the first second after it, %d in all after"
              % (source, len(before), at(before[-1]) if before else "-", len(during),
                 " (last at %s)" % at(during[-1]) if during else "",
                 at(after[0]) if after else "-", len(burst), len(after)))


if __name__ == "__main__":
    main()
