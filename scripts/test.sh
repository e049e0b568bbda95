#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test suite, each where it tells something:
#   release the Release preset: unit, process (with the install test and the Debian package),
#           soak and end-to-end tests. It is the plain build a newcomer makes (`cmake -S . -B
#           build -DCMAKE_BUILD_TYPE=Release`, no preset) with -Werror added: the test checks
#           that both compile every file with the same flags, so the plain build does not warn
#           and its -O3 code is what the tests ran, without compiling the same code twice
#   asan    address and undefined-behaviour sanitizers: unit, process and soak tests
#   tsan    thread sanitizer: unit (with the storm), process and soak tests
#           Both run each unit-test program's cases in a few processes, not one per case: a
#           sanitized process takes seconds to start and to leak-check at its end.
#           No end-to-end tests under the sanitizers: they slow the real-time audio path until
#           the sound server's timing breaks, and their builds leave out what only those need.
#   clients the Node and Python client libraries against the simulated process
#   fuzz    clang with -Wthread-safety; each libFuzzer target for a bounded time, as many at
#           once as there are cores
# Each build compiles what its tests run (no benchmarks), through ccache when it is installed.
# Unit tests run in parallel; the real-time suites (process, soak, end to end) one at a time.
# A test that fails is run again (alone, up to twice) before the suite fails; every such retry
# is printed as "RETRY NEEDED: ..." and listed again at the end. The end prints each stage's
# time. Safe to run again.
#   NIMBEL_TEST_PRESETS="release asan tsan"  which presets to build and test (also: debug)
#   NIMBEL_FUZZ_SECONDS=30                   time per fuzz target (0 skips fuzzing)
#   NIMBEL_PLAIN_BUILD=1                     0 skips comparing the plain build's flags
#   NIMBEL_PIPEWIRE_E2E=1                    0 skips the end-to-end tests on PipeWire
set -euo pipefail
cd "$(dirname "$0")/.."

presets="${NIMBEL_TEST_PRESETS:-release asan tsan}"
fuzz_seconds="${NIMBEL_FUZZ_SECONDS:-30}"
plain_build="${NIMBEL_PLAIN_BUILD:-1}"

# The real-time suites each preset runs besides its unit tests, and its soak length in
# simulated seconds.
realtime_suites() {
  case "$1" in
    release) echo "process|soak|e2e" ;;
    asan | tsan) echo "process|soak" ;;
    *) echo "process" ;;
  esac
}
# A soak shorter than a minute may see no restart at all, which the soak counts as a failure.
soak_seconds() {
  echo 60
}
# What a preset builds: the tests it runs, with the programs those tests start (and install).
build_targets() {
  local targets="unit_tests process_tests soak_tests record_unit_tests record_process_tests"
  # Every preset's process label installs the programs, the source picker's window too where
  # GTK 3 is; release also runs its end-to-end tests.
  local programs="nimbel-capture nimbel-capture-sim nimbel-record"
  pkg-config --exists gtk+-3.0 && programs="$programs nimbel-picker"
  case "$1" in
    release)
      local picker_e2e=""
      pkg-config --exists gtk+-3.0 && picker_e2e="picker_window_e2e_tests"
      echo "--target $targets e2e_tests $programs $picker_e2e"
      ;;
    *) echo "--target $targets $programs" ;;
  esac
}

cores="$(nproc)"
# A sanitized test program (one translation unit) takes up to 2 GB to compile: one job per core,
# fewer if memory is short.
memory_jobs=$(($(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo) / 2000000))
jobs=$((memory_jobs < cores ? memory_jobs : cores))
jobs=$((jobs < 1 ? 1 : jobs))
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Stage timings and retries, printed at the end whatever happens.
results="$(mktemp -d /tmp/nimbel-test.XXXXXX)"
started=$SECONDS
current=""
summary() {
  local status=$?
  echo
  echo "== stage times (seconds; $cores cores, $jobs build jobs; load now: $(cut -d' ' -f1-3 /proc/loadavg))"
  cat "$results/times" 2>/dev/null || true
  [ -n "$current" ] && printf '  %-36s FAILED\n' "$current"
  printf '  %-36s %5d\n' "total" $((SECONDS - started))
  if [ -s "$results/retries" ]; then
    echo "== RETRIES NEEDED (the suite passed only on a retry):"
    sed 's/^/  RETRY NEEDED: /' "$results/retries"
  else
    echo "== retries needed: none"
  fi
  rm -rf "$results"
  exit "$status"
}
trap summary EXIT
stage() {
  current="$1"
  shift
  echo "== $current"
  local from=$SECONDS
  "$@"
  printf '  %-36s %5d\n' "$current" $((SECONDS - from)) >>"$results/times"
  current=""
}

# Runs the tests of `labels` in `preset`, `jobs` at a time; failed tests run again, alone, up
# to twice.
run_tests() {
  local preset="$1" labels="$2" jobs="$3"
  NIMBEL_SOAK_SIMULATED_SECONDS="$(soak_seconds "$preset")"
  export NIMBEL_SOAK_SIMULATED_SECONDS
  if ctest --preset "$preset" -L "^($labels)\$" -j "$jobs"; then
    return 0
  fi
  local attempt
  for attempt in 2 3; do
    while IFS=: read -r _ name; do
      echo "$preset: ${name%% *} (run $attempt)" >>"$results/retries"
      echo "RETRY NEEDED: $preset: ${name%% *} (run $attempt)"
    done <"build/$preset/Testing/Temporary/LastTestsFailed.log"
    if ctest --preset "$preset" --rerun-failed -j 1; then
      return 0
    fi
  done
  return 1
}

# The README's plain build, configured only: every file it compiles, the release preset has
# compiled, with the same flags plus -Werror (the preset adds benchmarks, which it leaves unbuilt).
plain_flags() {
  local dir=build/plain-release
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
  python3 - "$PWD/$dir" "$PWD/build/release" <<'PYTHON'
import json, os, shlex, sys

# Each file's flags, with paths into the build folder (test programs' paths) made alike; only the
# files compiled so far when `built` is set.
def flags(build, built=False):
    by_file = {}
    for entry in json.load(open(build + "/compile_commands.json")):
        words = shlex.split(entry["command"])
        kept, output = [], ""
        for before, word in zip(words, words[1:]):
            if before in ("-o", "-MF", "-MT", "-MQ"):
                output = word if before == "-o" else output
            elif word.startswith("-") and not word.startswith(("-I", "-isystem", "-MD", "-Werror")) and word not in ("-o", "-c", "-MF", "-MT", "-MQ"):
                kept.append(word.replace(build, "BUILD"))
        if not built or os.path.exists(os.path.join(entry["directory"], output)):
            by_file[entry["file"].replace(build, "BUILD")] = kept  # batched sources live in the build
    return by_file

plain, release = flags(sys.argv[1]), flags(sys.argv[2], built=True)
differ = [f"{name}\n  plain:   {' '.join(plain[name])}\n  release: {' '.join(release.get(name, ['(not compiled)']))}"
          for name in sorted(plain) if plain[name] != release.get(name)]
if differ:
    print("test: the release preset does not compile as the plain Release build does:", *differ, sep="\n", file=sys.stderr)
    sys.exit(1)
print(f"plain Release build: {len(plain)} files, each with the release preset's flags less -Werror")
PYTHON
}

fuzz() {
  local pids=() names=() target name status=0
  for target in build/fuzz/tests/fuzz/*_fuzz; do
    name="$(basename "$target")"
    # Found crashes are written to the work folder; copy them under tests/fuzz/regressions/.
    mkdir -p "$results/$name"
    local dict=()
    if [ -f "tests/fuzz/${name%_fuzz}.dict" ]; then dict=(-dict="tests/fuzz/${name%_fuzz}.dict"); fi
    "$target" -max_total_time="$fuzz_seconds" -max_len=16384 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$results/$name/" "$results/$name" "tests/fuzz/corpus/${name%_fuzz}" \
      >"$results/$name.log" 2>&1 &
    pids+=($!)
    names+=("$name")
    if [ "${#pids[@]}" -ge "$cores" ]; then
      wait "${pids[0]}" || status=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for name in "${names[@]}"; do
    echo "-- $name"
    tail -n 12 "$results/$name.log"
    ls "$results/$name"/crash-* "$results/$name"/leak-* "$results/$name"/timeout-* 2>/dev/null || true
  done
  # Known regressions still pass.
  for target in build/fuzz/tests/fuzz/*_fuzz; do
    name="$(basename "$target")"
    for regression in tests/fuzz/regressions/"${name%_fuzz}"/*; do
      if [ -f "$regression" ] && ! "$target" "$regression" >"$results/regression.log" 2>&1; then
        cat "$results/regression.log"
        echo "test: $name fails on $regression" >&2
        status=1
      fi
    done
  done
  return "$status"
}

echo "== load at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores"
stage "install dependencies" bash scripts/install-deps.sh
for preset in $presets; do
  # shellcheck disable=SC2046 # the targets are words
  stage "$preset: build" bash scripts/build.sh "$preset" $(build_targets "$preset")
  if [ "$preset" = release ] && [ "$plain_build" != 0 ]; then
    stage "plain Release: same flags as release" plain_flags
  fi
  stage "$preset: unit tests" run_tests "$preset" unit "$cores"
  # Real-time tests one at a time: each expects its process to keep up with the audio clock,
  # as a host's process would on a machine of its own.
  stage "$preset: $(realtime_suites "$preset") tests" \
    run_tests "$preset" "$(realtime_suites "$preset")" 1
done
# The release build's end-to-end tests once more, on a private PipeWire (pipewire, wireplumber
# and pipewire-pulse) instead of PulseAudio: the desktops' other sound server.
pipewire_e2e() {
  (
    export NIMBEL_SOUND_SERVER=pipewire
    run_tests release e2e 1
  )
}
if [[ " $presets " == *" release "* ]] && [ "${NIMBEL_PIPEWIRE_E2E:-1}" != 0 ]; then
  stage "release: e2e tests on PipeWire" pipewire_e2e
fi
# Further suites, one stage each.
stage "clients: node and python" bash clients/test.sh
if [ "$fuzz_seconds" -gt 0 ]; then
  # Only the fuzz targets: the programs and the Linux platform are no part of them.
  fuzz_targets=()
  for source in tests/fuzz/*_fuzz.cpp; do fuzz_targets+=("$(basename "$source" .cpp)"); done
  stage "fuzz: build" bash scripts/build.sh fuzz --target "${fuzz_targets[@]}"
  stage "fuzz: ${fuzz_seconds}s per target" fuzz
fi
echo "== all suites passed"
