#!/usr/bin/env bash
# Runs a private PipeWire (pipewire, wireplumber and pipewire-pulse on a private D-Bus session)
# for the end-to-end tests and for trying nimbel-capture on a machine without a desktop: no
# system service, no user session, nothing outside FOLDER. scripts/private-sound-server.sh runs
# this one when NIMBEL_SOUND_SERVER=pipewire.
#
#   bash scripts/private-pipewire-server.sh [FOLDER]
#
# The same devices as scripts/private-sound-server.sh: sink "speakers" (the default; its monitor
# is the system audio) and sink "micfeed", whose monitor is remapped into the source "mic" (the
# default microphone). Whatever is played into "micfeed" is what the microphone hears:
#   paplay -d micfeed speech.wav        paplay -d speakers music.wav
#
# Once a short recording returns bytes, prints two lines and keeps running:
#   PULSE_SERVER=unix:FOLDER/native
#   PID=<pipewire-pulse process id>     (the server clients talk to)
# and writes the id of the `pipewire` process (the graph) to FOLDER/pipewire.pid. The daemons
# are this script's children and end with it (TERM, INT, HUP or the end of pipewire-pulse).
set -euo pipefail

folder="${1:-$(mktemp -d /tmp/nimbel-sound.XXXXXX)}"
mkdir -p "$folder/runtime" "$folder/state" "$folder/home" "$folder/config"
folder="$(cd "$folder" && pwd)"
socket="$folder/native"
# A restart in the same folder: the last run's sockets are stale.
rm -f "$socket" "$folder/bus" "$folder/runtime"/pipewire-0*

# pipewire-pulse puts "unix:native" in PULSE_RUNTIME_PATH; no user or system configuration is
# read but the packaged one.
export XDG_RUNTIME_DIR="$folder/runtime" PULSE_RUNTIME_PATH="$folder"
export XDG_CONFIG_HOME="$folder/config" XDG_STATE_HOME="$folder/state" HOME="$folder/home"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$folder/bus"
unset PIPEWIRE_REMOTE PIPEWIRE_RUNTIME_DIR PULSE_SERVER DISPLAY WAYLAND_DISPLAY

daemons=()
stop_all() {
  local pid
  # The pulse server first, the bus last: each may still talk to the next.
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
    pid="${daemons[$i]}"
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'exit 0' TERM INT HUP

# Waits up to 5 s for `path` to exist.
appears() {
  for _ in $(seq 1 50); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
fail() {
  echo "private-pipewire-server: $1; see the logs in $folder" >&2
  exit 1
}

dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
  >"$folder/dbus.log" 2>&1 &
daemons+=($!)
appears "$folder/bus" || fail "dbus-daemon did not come up"

pipewire >"$folder/pipewire.log" 2>&1 &
graph=$!
daemons+=("$graph")
appears "$folder/runtime/pipewire-0" || fail "pipewire did not come up"
echo "$graph" >"$folder/pipewire.pid"

wireplumber >"$folder/wireplumber.log" 2>&1 &
daemons+=($!)

pipewire-pulse >"$folder/pipewire-pulse.log" 2>&1 &
daemon=$!
daemons+=("$daemon")
appears "$socket" || fail "pipewire-pulse did not come up"

export PULSE_SERVER="unix:$socket"
# The same devices and names as the PulseAudio script's server.pa.
pactl load-module module-null-sink sink_name=speakers rate=48000 channels=2 \
  sink_properties=device.description=Speakers >/dev/null
pactl load-module module-null-sink sink_name=micfeed rate=48000 channels=2 \
  sink_properties=device.description=Microphone-feed >/dev/null
pactl load-module module-remap-source master=micfeed.monitor source_name=mic \
  source_properties=device.description=Microphone >/dev/null
pactl set-default-sink speakers
pactl set-default-source mic

# Ready once a short recording (10 ms) of the system audio and of the microphone returns its
# bytes, and the defaults are the ones set above (wireplumber applies them).
records() {
  local bytes
  bytes="$(timeout 3 parec -d "$1" --latency-msec=10 --raw 2>/dev/null |
    head -c 1920 | wc -c || true)"
  [ "${bytes:-0}" -ge 1920 ]
}
defaults_set() {
  local info
  info="$(pactl info 2>/dev/null)" || return 1
  grep -q '^Default Sink: speakers$' <<<"$info" && grep -q '^Default Source: mic$' <<<"$info"
}
ready=0
for _ in $(seq 1 100); do
  kill -0 "$daemon" 2>/dev/null || break
  if defaults_set && records speakers.monitor && records mic; then
    ready=1
    break
  fi
  sleep 0.1
done
[ "$ready" -eq 1 ] || fail "the server did not come up"

echo "PULSE_SERVER=unix:$socket"
echo "PID=$daemon"
wait "$daemon" 2>/dev/null || true
