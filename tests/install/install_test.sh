#!/usr/bin/env bash
# Installs BUILD into a temporary prefix and checks that the three programs run from P/bin, the
# recorder finding the capture program beside it, and that the data files are in share/. With
# --package also makes the Debian package and checks that it declares its runtime libraries.
#   bash tests/install/install_test.sh BUILD [--package]
set -euo pipefail
build="$(cd "$1" && pwd)"
package="${2:-}"
work="$(mktemp -d /tmp/nimbel-install-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "install test: $*" >&2
  exit 1
}

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in nimbel-capture nimbel-capture-sim nimbel-record; do
  [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is missing"
done
for file in schema/control.schema.json schema/output.schema.json status-codes.json; do
  python3 -m json.tool "$prefix/share/nimbel-capture/$file" >/dev/null ||
    fail "share/nimbel-capture/$file is missing or not JSON"
done

# The installed recorder runs the installed simulated process for a second of audio.
"$prefix/bin/nimbel-record" --capture "$prefix/bin/nimbel-capture-sim" --mode mic-only \
  --seconds 1 --out "$work/take" >"$work/sim.log" 2>&1 || {
  cat "$work/sim.log" >&2
  fail "nimbel-record with the installed nimbel-capture-sim failed"
}
[ "$(stat -c %s "$work/take-microphone.wav")" -ge $((44 + 32000)) ] ||
  fail "the installed programs recorded less than a second"

# By default the recorder starts the nimbel-capture beside it (and names it). With no sound
# server to reach, that capture answers with an error status: proof that it ran.
status=0
PULSE_SERVER="unix:$work/no-server" "$prefix/bin/nimbel-record" --raw --mode mic-only \
  --seconds 1 --out "$work/pulse" >"$work/pulse.log" 2>&1 </dev/null || status=$?
grep -qF "$prefix/bin/nimbel-capture," "$work/pulse.log" && grep -q '"type":"status"' "$work/pulse.log" || {
  cat "$work/pulse.log" >&2
  fail "the installed nimbel-record did not run the nimbel-capture beside it (status $status)"
}

if [ "$package" = --package ]; then
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack -G DEB failed"
  }
  deb="$(ls "$work"/nimbel-capture_*.deb)"
  depends="$(dpkg-deb -f "$deb" Depends)"
  for library in libpulse0 libsoxr0 libc6; do
    [[ "$depends" == *"$library"* ]] || fail "the package's Depends lacks $library: $depends"
  done
  files="$(dpkg-deb -c "$deb")"
  for file in ./usr/bin/nimbel-capture ./usr/bin/nimbel-capture-sim ./usr/bin/nimbel-record \
    ./usr/share/nimbel-capture/status-codes.json; do
    [[ "$files" == *" $file"* ]] || fail "the package lacks $file"
  done
fi
echo "install test: passed"
