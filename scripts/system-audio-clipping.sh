#!/usr/bin/env bash
# Plays a stereo 1 kHz tone at -0.9 dBFS (the same in both channels) into the private sound
# server's speakers, records the system audio with nimbel-record and counts the samples of the
# recording at full scale: a downmix that adds the channels instead of averaging them clips.
#
#   NIMBEL_SOUND_SERVER=pulseaudio|pipewire bash scripts/system-audio-clipping.sh [SECONDS]
#
# Needs the release build (scripts/build.sh release). Prints one line:
#   <server name>: <full-scale samples> of <samples> at full scale, peak <peak>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-4}"

work="$(mktemp -d /tmp/nimbel-clipping.XXXXXX)"
server_pid=""
tone_pid=""
cleanup() {
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/private-sound-server.sh "$work/server" >"$work/server.out" &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q '^PID=' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || exit 1
  sleep 0.1
done
export "$(grep '^PULSE_SERVER=' "$work/server.out")"

sox -q -n -r 48000 -c 2 -b 16 -e signed -t raw - synth "$((seconds + 30))" sine 1000 gain -0.9 |
  pacat --raw -d speakers --rate=48000 --channels=2 --format=s16le --latency-msec=20 &
tone_pid=$!
DISPLAY= WAYLAND_DISPLAY= build/release/tools/nimbel-record --mode full --seconds "$seconds" \
  --out "$work/rec" >/dev/null
name="$(pactl info | sed -n 's/^Server Name: //p')"
python3 - "$work/rec-system.wav" "$name" <<'PY'
import struct, sys, wave
with wave.open(sys.argv[1]) as w:
    data = w.readframes(w.getnframes())
samples = struct.unpack("<%dh" % (len(data) // 2), data)
full = sum(1 for s in samples if s >= 32767 or s <= -32767)
print("%s: %d of %d samples at full scale, peak %d" % (sys.argv[2], full, len(samples), max(abs(s) for s in samples)))
PY
