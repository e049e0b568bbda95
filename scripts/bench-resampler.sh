#!/usr/bin/env bash
# Builds the release preset's resampler benchmark and runs it: the quality table against the
# capture targets (with sox's `rate` converting the same input as reference), then the speed
# of PCM16Normalizer on 20 ms buffers. Extra arguments go to the benchmark, e.g.
# --skip-quality, --key-value or --benchmark_filter=none.
# NIMBEL_BENCH_BUILD picks the build folder (default build/release, release preset).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${NIMBEL_BENCH_BUILD:-build/release}"
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target resampler_bench >/dev/null
exec "$build/bench/resampler_bench" "$@"
