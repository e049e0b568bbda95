#!/usr/bin/env bash
# Installs what is needed, builds the release binary and runs it in this terminal: type control
# lines (one JSON object each) and read its answers. End with Ctrl-D, then Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release >/dev/null
exec build/release/src/nimbel-capture-sim
