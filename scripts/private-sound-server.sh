#!/usr/bin/env bash
# Runs a private PulseAudio for the end-to-end tests and for trying nimbel-capture on a machine
# without a desktop: no D-Bus, no system service, nothing outside FOLDER.
#
#   bash scripts/private-sound-server.sh [FOLDER]
#
# Devices: sink "speakers" (the default; its monitor is the system audio) and sink "micfeed",
# whose monitor is remapped into the source "mic" (the default microphone). Whatever is played
# into "micfeed" is what the microphone hears:
#   paplay -d micfeed speech.wav        paplay -d speakers music.wav
#
# Once a short recording returns bytes, prints two lines and keeps running:
#   PULSE_SERVER=unix:FOLDER/native
#   PID=<daemon process id>
# The daemon is this script's child and ends with it (TERM, INT, HUP or the daemon's own end).
#
# NIMBEL_SOUND_SERVER chooses the server: pulseaudio (the default) or pipewire, which runs
# scripts/private-pipewire-server.sh with the same devices, output lines and stop.
set -euo pipefail

case "${NIMBEL_SOUND_SERVER:-pulseaudio}" in
  pulseaudio) ;;
  pipewire) exec bash "$(dirname "$0")/private-pipewire-server.sh" "$@" ;;
  *)
    echo "private-sound-server: NIMBEL_SOUND_SERVER must be pulseaudio or pipewire" >&2
    exit 2
    ;;
esac

folder="${1:-$(mktemp -d /tmp/nimbel-sound.XXXXXX)}"
mkdir -p "$folder/runtime" "$folder/state" "$folder/home"
folder="$(cd "$folder" && pwd)"
socket="$folder/native"

# norewinds=1: an idle null sink that may rewind renders in 2 s blocks, so a capture's first
# frames would come 0 to 2 s late; without rewinds it follows its clients' latency (~150 ms).
cat >"$folder/server.pa" <<EOF
load-module module-native-protocol-unix socket=$socket auth-anonymous=1
load-module module-null-sink sink_name=speakers rate=48000 channels=2 norewinds=1 sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed rate=48000 channels=2 norewinds=1 sink_properties=device.description=Microphone-feed
load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Microphone
set-default-sink speakers
set-default-source mic
EOF

export XDG_RUNTIME_DIR="$folder/runtime" PULSE_RUNTIME_PATH="$folder/runtime"
export PULSE_STATE_PATH="$folder/state" HOME="$folder/home"
pulseaudio -n -F "$folder/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target="file:$folder/pulseaudio.log" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
trap 'exit 0' TERM INT HUP

# Wait until a short recording (10 ms) of the system audio and of the microphone returns its
# bytes: only then does the server serve both.
export PULSE_SERVER="unix:$socket"
records() {
  local bytes
  bytes="$(timeout 3 parec -d "$1" --latency-msec=10 --raw 2>/dev/null |
    head -c 1920 | wc -c || true)"
  [ "${bytes:-0}" -ge 1920 ]
}
ready=0
for _ in $(seq 1 40); do
  kill -0 "$daemon" 2>/dev/null || break
  if records speakers.monitor && records mic; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" -ne 1 ]; then
  echo "private-sound-server: the daemon did not come up; see $folder/pulseaudio.log" >&2
  exit 1
fi

echo "PULSE_SERVER=unix:$socket"
echo "PID=$daemon"
wait "$daemon" 2>/dev/null || true
