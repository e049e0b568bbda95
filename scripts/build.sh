#!/usr/bin/env bash
# Configures and builds one CMake preset (default: release), all of it or the targets named.
# Compiles through ccache when it is installed (scripts/install-deps.sh installs it), so that a
# second build of the same code, in any clone, takes seconds.
# Usage: scripts/build.sh [preset [--target T...]]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
launcher=""
if command -v ccache >/dev/null; then
  launcher=ccache
  # Paths below the source folder are hashed relative to it: clones share their objects.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
cmake --preset "$preset" -DCMAKE_C_COMPILER_LAUNCHER="$launcher" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
cmake --build --preset "$preset" "${@:2}"
