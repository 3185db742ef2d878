#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is present it only checks and returns quietly.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libgl-dev libglx-dev libvulkan-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev ffmpeg
  libtag1-dev
  libsdl2-dev libsndfile1-dev libmpg123-dev libpulse-dev
  pulseaudio pulseaudio-utils dbus-daemon
  libbenchmark-dev
  g++-mingw-w64-x86-64
  xvfb xauth xdotool libgl1-mesa-dri fonts-dejavu-core
  espeak-ng sox python3
  eject lld
  libzip-dev
  libflac-dev
  libcurl4-openssl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
