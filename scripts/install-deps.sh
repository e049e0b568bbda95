#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need.
# Safe to run again: apt-get only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev ccache
  # dpkg-shlibdeps, with which `cpack -G DEB` finds the package's runtime dependencies.
  dpkg-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libutf8proc-dev libsoxr-dev python3-jsonschema
  sox libpulse-dev libwebrtc-audio-processing-dev pulseaudio pulseaudio-utils espeak-ng
  # The Linux source picker's window (GTK 3, zenity as its fallback), and a virtual display with a
  # window manager to drive and photograph it on.
  libgtk-3-dev zenity xvfb xdotool imagemagick openbox
  # The Python client's install check (a fresh venv).
  python3-venv
  # The end-to-end tests on PipeWire too (scripts/private-pipewire-server.sh).
  pipewire pipewire-bin pipewire-pulse wireplumber libspa-0.2-modules dbus-daemon
)
# Node and npm for the client libraries (clients/): Debian's, unless the machine has its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
