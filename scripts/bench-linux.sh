#!/usr/bin/env bash
# Measures nimbel-capture on a private PulseAudio (scripts/private-sound-server.sh), side by side
# in one run: a mic-only capture, a voice-duplex capture and
# `parec --rate=16000 --channels=1 --format=s16le --latency-msec=20`, all reading the same
# microphone while a tone plays into it.
#   - CPU: user+system time of each process over SECONDS seconds, as % of one core.
#   - Latency: every output chunk is timestamped as it is read. The server delivers on a
#     fixed period, so a chunk's lateness is its read time minus the earliest time that period
#     allows (the lower envelope). parec's lateness is the server's own jitter; what nimbel-capture
#     shows beyond it, plus the conversion time it reports in "capture-timing" lines
#     (TESSARO_VOICE_LATENCY_LOG=true), is what it adds between buffer arrival and line.
#   - Resident memory of both captures, and of parec, at the end.
#   - Voice stop: after the CPU figures, the voice-duplex capture plays 300 responses of three
#     40 ms packets and each is stopped with "voice-stop" 30 ms after it began; the elapsedMs of
#     the "stopped" lines (what the player node's cut-off costs the main thread) as p50/p99/max.
#   - With --echo: the end-to-end echo test, which prints ERLE and double-talk figures.
#   - With --key-value: the same figures as key=value lines (cpu.mic=..., late.mic-only.p99=...,
#     echo.erle_db=...) for scripts/bench, instead of the text above.
#
#   bash scripts/bench-linux.sh [SECONDS] [--echo] [--key-value]
# NIMBEL_BENCH_BUILD picks the build folder (default build/release, release preset).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
echo_test=0
key_value=0
for arg in "$@"; do
  case "$arg" in
    --echo) echo_test=1 ;;
    --key-value) key_value=1 ;;
    *) seconds="$arg" ;;
  esac
done
build="${NIMBEL_BENCH_BUILD:-build/release}"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target nimbel-capture $([ "$echo_test" = 1 ] && echo e2e_tests) >/dev/null

work="$(mktemp -d /tmp/nimbel-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/private-sound-server.sh "$work/server" >"$work/server.txt" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^PID=' "$work/server.txt" 2>/dev/null && break
  sleep 0.2
done
export "$(head -1 "$work/server.txt")"

# The feed asks for a long latency: the null sink then renders in blocks set by the captures'
# own fragment requests, as a sound card's period would. A 20 ms feed makes the server push
# every 5 ms, which wakes every capture (parec too) four times as often.
sox -q -n -r 48000 -c 1 -b 16 -e signed -t raw - synth $((seconds + 30)) sine 440 gain -6 |
  pacat --raw -d micfeed --rate=48000 --channels=1 --format=s16le --latency-msec=100 &
pids+=($!)
sleep 1

# Each process's output goes through a reader that timestamps chunks (monotonic ns).
reader='
import os, sys, time
out = open(sys.argv[1], "w")
lines = sys.argv[2] == "lines"
pending = b""
while True:
    data = os.read(0, 65536)
    if not data:
        break
    now = time.monotonic_ns()
    if not lines:
        out.write("%d %d\n" % (now, len(data)))
        continue
    pending += data
    *complete, pending = pending.split(b"\n")
    for line in complete:
        out.write("%d %s\n" % (now, line.decode()))
'
start_line='{"type":"start","consentConfirmed":true,"mode":"%s"}\n'
# Starts "$@" reading INPUT, its output through the reader into $work/NAME.out; its pid in
# $started.
run_timed() {
  name="$1" kind="$2" input="$3"
  shift 3
  mkfifo "$work/$name.pipe"
  python3 -c "$reader" "$work/$name.out" "$kind" <"$work/$name.pipe" &
  pids+=($!)
  "$@" <"$input" >"$work/$name.pipe" &
  started=$!
  pids+=("$started")
}
run_capture() {
  mkfifo "$work/$1.in"
  exec {fd}<>"$work/$1.in" # held open: the capture never sees the end of its input
  TESSARO_VOICE_LATENCY_LOG=true run_timed "$1" lines "$work/$1.in" "$build/src/nimbel-capture"
  printf "$start_line" "$1" >&"$fd"
}
run_capture mic-only
mic_pid=$started
run_capture voice-duplex
duplex_pid=$started
duplex_fd=$fd
run_timed parec chunks /dev/null parec --rate=16000 --channels=1 --format=s16le --latency-msec=20 --raw
parec_pid=$started
sleep 3 # past start-up and the server's first buffers

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A before
for name in mic duplex parec; do
  pid_var="${name}_pid"
  before[$name]="$(ticks "${!pid_var}")"
done
sleep "$seconds"
hz="$(getconf CLK_TCK)"
[ "$key_value" = 1 ] || echo "CPU over ${seconds} s (% of one core):"
for name in mic duplex parec; do
  pid_var="${name}_pid"
  after="$(ticks "${!pid_var}")"
  awk -v t=$((after - before[$name])) -v hz="$hz" -v s="$seconds" -v n="$name" -v kv="$key_value" \
    'BEGIN { v = 100 * t / hz / s; if (kv) printf "cpu.%s=%.2f\n", n, v; else printf "  %-7s %.2f %%\n", n, v }'
done
[ "$key_value" = 1 ] || echo "Resident memory:"
for name in mic duplex parec; do
  pid_var="${name}_pid"
  rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/${!pid_var}/status")"
  if [ "$key_value" = 1 ]; then
    echo "rss_kb.$name=$rss_kb"
  else
    echo "  $name $rss_kb kB"
  fi
done

# Voice stops on the running voice-duplex capture, each cutting off a response being played.
silence="$(head -c 1920 /dev/zero | base64 -w0)"
for response in $(seq 1 300); do
  for packet in 1 2 3; do
    printf '{"type":"voice-play","responseId":%d,"playbackId":%d,"sampleRate":24000,"data":"%s"}\n' \
      "$response" "$packet" "$silence"
  done
  sleep 0.03
  printf '{"type":"voice-stop","responseId":%d}\n' "$response"
done >&"$duplex_fd"
sleep 1

for name in mic duplex parec; do
  pid_var="${name}_pid"
  kill "${!pid_var}" 2>/dev/null || true
done
sleep 0.5

python3 - "$work" "$key_value" <<'EOF'
import json, sys
work = sys.argv[1]
key_value = sys.argv[2] == "1"

def lateness(times, period_ns):
    # A frame leaves with the record fragment (20 ms) that completes it, so frames sit on the
    # fragments' grid: lateness against the lower envelope of that grid.
    # Offsets on that grid are circular: the earliest is where the widest empty stretch ends,
    # so a cluster that straddles the grid's edge is not counted a whole period late.
    offsets = sorted((t - times[0]) % period_ns for t in times)
    gaps = [(offsets[(i + 1) % len(offsets)] - offsets[i]) % period_ns for i in range(len(offsets))]
    base = offsets[(max(range(len(gaps)), key=gaps.__getitem__) + 1) % len(offsets)]
    return sorted(((o - base) % period_ns) / 1e6 for o in offsets)

def pct(values, p):
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float("nan")

parec = []
for row in open(work + "/parec.out"):
    now, size = map(int, row.split())
    parec.append((now, size))
# parec writes what it is given; chunks are timed by the bytes before them (32 bytes a ms).
total, times = 0, []
for now, size in parec:
    total += size
    times.append((now, total))
first = times[len(times) // 10]
parec_late = sorted(
    (now - first[0] - (bytes_ - first[1]) / 32 * 1e6) / 1e6 for now, bytes_ in times[len(times) // 10:])
low = parec_late[0]
parec_late = [v - low for v in parec_late]
if key_value:
    print("late.parec.p50=%.3f\nlate.parec.p99=%.3f\nlate.parec.max=%.3f" % (
        pct(parec_late, 50), pct(parec_late, 99), parec_late[-1]))
else:
    print("Lateness of output behind the server's period, ms (p50 / p99 / max):")
    print("  parec          %.3f / %.3f / %.3f" % (
        pct(parec_late, 50), pct(parec_late, 99), parec_late[-1]))
for mode, period_ms in (("mic-only", 20), ("voice-duplex", 20)):
    frames, conversion, stops = [], [], []
    for row in open(work + "/" + mode + ".out"):
        now, line = row.split(" ", 1)
        message = json.loads(line)
        if message.get("type") == "audio_frame":
            frames.append(int(now))
        elif message.get("state") == "capture-timing":
            conversion.append(message["normalizationMs"])
        elif message.get("type") == "duplex" and message.get("state") == "stopped":
            stops.append(message["elapsedMs"])
    frames = frames[len(frames) // 10:]
    late = lateness(frames, period_ms * 1e6)
    conversion.sort()
    stops.sort()
    if stops and key_value:
        print("voice_stop.p50=%.3f\nvoice_stop.p99=%.3f\nvoice_stop.max=%.3f\nvoice_stop.count=%d" % (
            pct(stops, 50), pct(stops, 99), stops[-1], len(stops)))
    elif stops:
        print("  voice-stop elapsedMs p50 %.3f p99 %.3f max %.3f ms (%d stops)" % (
            pct(stops, 50), pct(stops, 99), stops[-1], len(stops)))
    if key_value:
        for key, value in (("p50", pct(late, 50)), ("p99", pct(late, 99)), ("max", late[-1]),
                           ("frames", len(frames))):
            print("late.%s.%s=%.3f" % (mode, key, value))
        if conversion:
            print("conversion.%s.p50=%.3f\nconversion.%s.p99=%.3f" % (
                mode, pct(conversion, 50), mode, pct(conversion, 99)))
        continue
    print("  %-14s %.3f / %.3f / %.3f   conversion p50 %.3f p99 %.3f ms (%d frames)" % (
        mode, pct(late, 50), pct(late, 99), late[-1], pct(conversion, 50), pct(conversion, 99),
        len(frames)))
EOF

if [ "$echo_test" = 1 ]; then
  if [ "$key_value" = 1 ]; then
    # "... ERLE 74.7 dB; double talk: near speech -3.5 dB above everything else, 69.2 dB above
    # the residual echo alone; ..." and the test's verdict.
    "$build/tests/e2e/e2e_tests" --gtest_filter='*CancelsItsOwnSpeech*' 2>&1 | awk '
      /ERLE/ {
        for (i = 1; i <= NF; i++) {
          if ($i == "ERLE") print "echo.erle_db=" $(i + 1)
          if ($i == "residual" && $(i + 1) == "echo") print "echo.near_over_residual_db=" $(i - 4)
        }
      }
      /^\[       OK \]/ { print "echo.test=passed" }
      /^\[  FAILED  \]/ && !failed { print "echo.test=failed"; failed = 1 }
      /^\[  SKIPPED \]/ { print "echo.test=skipped" }' || true
  else
    echo "Echo cancellation (end-to-end test, digital loopback from the speakers into the microphone):"
    "$build/tests/e2e/e2e_tests" --gtest_filter='*CancelsItsOwnSpeech*' | grep -E 'ERLE|OK|FAILED' || true
  fi
fi
