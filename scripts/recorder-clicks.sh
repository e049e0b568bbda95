#!/usr/bin/env bash
# How well nimbel-record's two files line up: on a private sound server, a click at 3 s and at
# 9 s played once into a combined sink that feeds both the microphone's feed and the speakers;
# nimbel-record records 12 s; prints both files' lengths and each click's place in the system
# file less its place in the microphone file (16 kHz samples as ms).
#   [NIMBEL_SOUND_SERVER=pipewire] bash scripts/recorder-clicks.sh [BUILD]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
folder="$(mktemp -d /tmp/nimbel-clicks.XXXXXX)"
coproc SERVER { exec bash scripts/private-sound-server.sh "$folder/server"; }
read -r environment <&"${SERVER[0]}"
read -r server_pid <&"${SERVER[0]}"
export "${environment?}"
trap 'kill "${server_pid#PID=}" 2>/dev/null; rm -rf "$folder"' EXIT
pactl info | grep "Server Name"
pactl load-module module-combine-sink sink_name=both slaves=micfeed,speakers >/dev/null
sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth 0.004 square 1000 gain -1 pad 3 2.996 \
  repeat 1 | pacat --raw -d both --rate=48000 --channels=1 --format=s16le --latency-msec=20 &
clicks=$!
DISPLAY='' WAYLAND_DISPLAY='' "$build/tools/nimbel-record" --seconds 12 --out "$folder/clicks" \
  >"$folder/record.log" 2>&1
wait "$clicks"
python3 - "$folder/clicks-microphone.wav" "$folder/clicks-system.wav" <<'PYTHON'
import struct, sys, wave

def samples(path):
    with wave.open(path) as file:
        count = file.getnframes()
        return [s / 32768 for s in struct.unpack(f"<{count}h", file.readframes(count))]

def onsets_ms(x):
    found, i = [], 0
    while i < len(x):
        if abs(x[i]) >= 0.25:
            found.append(i / 16)
            i += 16000  # one click per second at most
        else:
            i += 1
    return found

microphone, system = samples(sys.argv[1]), samples(sys.argv[2])
print(f"files: microphone {len(microphone) / 16:.1f} ms, system {len(system) / 16:.1f} ms")
heard = onsets_ms(system)
for at in onsets_ms(microphone):
    near = [t for t in heard if abs(t - at) < 500]
    print(f"click at {at:.0f} ms: system - microphone "
          + (f"{near[0] - at:+.1f} ms" if near else "missing in the system file"))
PYTHON
