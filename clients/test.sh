#!/usr/bin/env bash
# Builds and tests the host client libraries (clients/node, clients/python) against the
# simulated capture process. Installs what it needs: Node and npm from Debian when missing,
# the npm package's dev dependencies from the npm registry, and the simulated binary.
#   NIMBEL_CAPTURE_SIM=path  the simulated binary to test against (default: the release build,
#                            built or brought up to date first)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bash scripts/install-deps.sh
fi

# The simulated binary: the one given, or the release build's, brought up to date (a no-op
# when scripts/test.sh has just built that preset).
if [ -z "${NIMBEL_CAPTURE_SIM:-}" ]; then
  echo "== clients: building the simulated process"
  [ -f build/release/build.ninja ] || cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target nimbel-capture-sim
fi
sim="${NIMBEL_CAPTURE_SIM:-$PWD/build/release/src/nimbel-capture-sim}"
export NIMBEL_CAPTURE_SIM="$sim"

echo "== clients: node (npm ci builds the package)"
(cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm test)

echo "== clients: python (the README's install, offline, in a fresh venv)"
venv="$(mktemp -d /tmp/nimbel-venv.XXXXXX)"
trap 'rm -rf "$venv"' EXIT
python3 -m venv "$venv"
"$venv/bin/pip" install --quiet --no-index ./clients/python
(cd "$venv" && bin/python -c 'import nimbel_capture; assert nimbel_capture.status_table()')
(cd clients/python && python3 -m unittest discover -s tests -t .)
