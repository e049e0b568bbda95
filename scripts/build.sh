#!/usr/bin/env bash
# Configures and builds one CMake preset (default: release), all of it or the targets named.
# Usage: scripts/build.sh [preset [--target T...]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" "${@:2}"
