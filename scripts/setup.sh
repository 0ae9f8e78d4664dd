#!/usr/bin/env bash
# Installs the Debian packages that building and testing keytick need, only those missing.
# Usage: scripts/setup.sh [run|test|fuzz|package|bench]
set -euo pipefail

# libsystemd-dev: sd-bus, for GNOME's remote desktop; plasma-wayland-protocols holds the
# description of KWin's fake input.
packages=(cmake make g++ pkg-config libyaml-dev libwayland-dev libxkbcommon-dev libxcb1-dev
          libxcb-xtest0-dev libsystemd-dev plasma-wayland-protocols)
# A headless mutter and a headless KWin, each under a session bus of its own (dbus-run-session),
# drawing with Mesa's EGL and software rasteriser.
compositors=(mutter kwin-wayland dbus-daemon libegl-mesa0 libgl1-mesa-dri)
case "${1:-test}" in
  run) ;;
  # groff-base and mandoc check the manual page; dpkg-dev (dpkg-shlibdeps) and file build packages.
  test) packages+=(libgtest-dev libx11-dev libxi-dev xvfb sway wev "${compositors[@]}" groff-base
                  mandoc dpkg-dev file) ;;
  fuzz) packages+=(libgtest-dev libx11-dev libxi-dev xvfb sway wev clang libclang-rt-dev) ;;
  package) packages+=(dpkg-dev file) ;;
  # perf counts the system calls per tick; Xvfb, sway, KWin and mutter (with wev focused) are the
  # servers of the key-events section; gdbus (libglib2.0-bin) waits for mutter's bus name;
  # valgrind's callgrind counts the instructions of a tick.
  bench) packages+=(linux-perf xvfb sway wev "${compositors[@]}" libglib2.0-bin valgrind) ;;
  *) echo "usage: $0 [run|test|fuzz|package|bench]" >&2; exit 64 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: not a Debian system; install these yourself: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
