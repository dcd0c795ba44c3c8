#!/usr/bin/env bash
# Installs the Debian packages that building and running (or testing) need.
# Usage: scripts/deps.sh run|test. Installs only what is missing; safe to run again.
set -euo pipefail

run_pkgs=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev libx11-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-pulseaudio
  timgm6mb-soundfont fonts-liberation libseccomp-dev libpulse-dev
)
test_pkgs=(
  gstreamer1.0-tools libgtest-dev libbenchmark-dev
  xvfb xauth openbox xdotool x11-utils pulseaudio pulseaudio-utils sox valgrind
  desktop-file-utils appstream dpkg-dev at-spi2-core python3-pyatspi dbus dbus-x11
  python3-xlib stress-ng playerctl qt6-gtk-platformtheme
)

pkgs=("${run_pkgs[@]}")
[[ "${1:-run}" == test ]] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
