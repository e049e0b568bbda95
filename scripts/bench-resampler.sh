#!/usr/bin/env bash
# Builds the release preset's resampler benchmark and runs it: the quality table against the
# capture targets (with sox's `rate` converting the same input as reference), then the speed
# of PCM16Normalizer on 20 ms buffers. Extra arguments go to the benchmark, e.g.
# --skip-quality or --benchmark_filter=none.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target resampler_bench >/dev/null
exec build/release/bench/resampler_bench "$@"
