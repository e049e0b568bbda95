#!/usr/bin/env bash
# Installs what is needed, builds the three release programs and records six seconds of a full
# capture (microphone and system audio) with nimbel-record, one WAV file per source.
#
#   bash scripts/run.sh                 record (NIMBEL_RUN_SECONDS, default 6)
#   bash scripts/run.sh --interactive   start nimbel-capture-sim in this terminal and type
#                                       control lines yourself (Ctrl-D, then Ctrl-C to end)
#
# With a desktop sound server running (PulseAudio or PipeWire's pulse server: `pactl info`
# answers), it records the real default microphone and everything the computer plays. Without
# one, it starts a private sound server (scripts/private-sound-server.sh), says known speech
# into its virtual microphone, plays a chord on its virtual speakers, records both, and removes
# the private server again. Safe to run again: the recordings are overwritten.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=record
case "${1:-}" in
  "") ;;
  --interactive) mode=interactive ;;
  *)
    echo "usage: bash scripts/run.sh [--interactive]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
# Only the programs this runs, not the tests; ninja shows its progress ([done/all]). The source
# picker's window (GTK 3) is built where GTK is, for a capture on a desktop.
programs=(nimbel-capture nimbel-capture-sim nimbel-record)
if pkg-config --exists gtk+-3.0; then
  programs+=(nimbel-picker)
fi
echo "== building ${programs[*]} (release)"
bash scripts/build.sh release --target "${programs[@]}"

if [ "$mode" = interactive ]; then
  echo "== nimbel-capture-sim: type one JSON object per line, e.g."
  echo '   {"type":"start","consentConfirmed":true,"mode":"mic-only"}   then   {"type":"stop"}'
  exec build/release/src/nimbel-capture-sim
fi

seconds="${NIMBEL_RUN_SECONDS:-6}"
out_dir="recordings"
mkdir -p "$out_dir"
prefix="$out_dir/nimbel"
record=(build/release/tools/nimbel-record --mode full --seconds "$seconds" --out "$prefix")

# A recording's length from its size: 16 kHz mono 16-bit after a 44-byte header.
length() { awk -v bytes="$(stat -c %s "$1")" 'BEGIN { printf "%.1f s", (bytes - 44) / 32000 }'; }

if timeout 5 pactl info >/dev/null 2>&1; then
  echo "== a desktop sound server is running: recording your default microphone and"
  echo "   everything this computer plays, for $seconds s (speak, and play something)"
  status=0
  # Ctrl-C is for nimbel-record, which then stops the capture and keeps the files.
  trap '' INT
  "${record[@]}" || status=$?
  echo
  echo "Recorded ($seconds s asked for):"
  echo "  $prefix-microphone.wav  $(length "$prefix-microphone.wav"): what your microphone heard"
  echo "  $prefix-system.wav      $(length "$prefix-system.wav"): what your computer played (the default output's monitor)"
  exit "$status"
fi

echo "== no desktop sound server: starting a private one with virtual speakers and microphone"
work="$(mktemp -d /tmp/nimbel-run.XXXXXX)"
server_pid=""
players=()
cleanup() {
  for pid in "${players[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

bash scripts/private-sound-server.sh "$work/server" >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 200); do
  grep -q '^PID=' "$work/server.out" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.out" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^PID=' "$work/server.out"; then
  echo "run: the private sound server did not come up" >&2
  exit 1
fi
export "$(grep '^PULSE_SERVER=' "$work/server.out")"

# Known audio: speech for the microphone, a pulsing chord (220 Hz and 330 Hz) for the speakers.
speech="NimbelCapture test. This is the microphone. One, two, three, four, five."
espeak-ng -s 150 -w "$work/speech.wav" "$speech"
sox -n -r 48000 -c 2 "$work/chord.wav" synth "$((seconds + 10))" sine 220 sine 330 \
  tremolo 2 60 gain -8
# The chord plays from now on; the speech starts once the microphone's frames reach its file
# (a capture takes a moment to start), so that the recording holds the whole sentence.
paplay -d speakers "$work/chord.wav" 2>/dev/null &
players+=($!)
rm -f "$prefix-microphone.wav" "$prefix-system.wav"
(
  for _ in $(seq 1 200); do
    [ "$(stat -c %s "$prefix-microphone.wav" 2>/dev/null || echo 0)" -gt 44 ] && break
    sleep 0.05
  done
  exec paplay -d micfeed "$work/speech.wav" 2>/dev/null
) &
players+=($!)

status=0
trap '' INT
"${record[@]}" || status=$?
trap 'exit 130' INT
echo
echo "Recorded from the private sound server ($seconds s asked for):"
echo "  $prefix-microphone.wav  $(length "$prefix-microphone.wav"): speech: \"$speech\""
echo "  $prefix-system.wav      $(length "$prefix-system.wav"): a chord of 220 Hz and 330 Hz, pulsing twice a second"
echo "Listen with: play $prefix-microphone.wav   (or any audio player)"
exit "$status"
