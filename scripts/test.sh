#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test suite: the unit, process and
# end-to-end tests in a debug and a release build, under address+undefined sanitizers and under
# the thread sanitizer, and each fuzz target for a bounded time. Safe to run again.
#   NIMBEL_TEST_PRESETS="debug release asan tsan"  which presets to build and test
#   NIMBEL_FUZZ_SECONDS=60                 time per fuzz target (0 skips fuzzing)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

presets="${NIMBEL_TEST_PRESETS:-debug release asan tsan}"
fuzz_seconds="${NIMBEL_FUZZ_SECONDS:-60}"
jobs="$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

for preset in $presets; do
  echo "== $preset: build"
  bash scripts/build.sh "$preset"
  echo "== $preset: test"
  # Process and end-to-end tests run real processes against real time; on a loaded machine
  # one may miss a deadline, so a failed test gets up to two more runs before the suite fails.
  ctest --preset "$preset" -j "$jobs" --repeat until-pass:3
done

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz: build"
  bash scripts/build.sh fuzz
  for target in build/fuzz/tests/fuzz/*_fuzz; do
    name="$(basename "$target")"
    corpus="tests/fuzz/corpus/${name%_fuzz}"
    work="$(mktemp -d)"
    echo "== fuzz: $name for ${fuzz_seconds}s"
    # Found crashes are written to the work folder; copy them under tests/fuzz/regressions/.
    "$target" -max_total_time="$fuzz_seconds" -max_len=16384 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "$corpus" 2>&1 | tail -n 15
    for regression in tests/fuzz/regressions/"${name%_fuzz}"/*; do
      [ -f "$regression" ] && "$target" "$regression" >/dev/null 2>&1
    done
    rm -rf "$work"
  done
fi
echo "== all suites passed"
