#!/usr/bin/env bash
# Installs what building and testing keytick need, only what is missing: Debian's packages
# through apt-get, or on macOS Homebrew's formulae through brew. Elsewhere it names what to
# install.
# Usage: scripts/setup.sh [run|test|fuzz|package|bench]
set -euo pipefail

# Each list twice: Debian's package names, and what they are, for a system without them.
# libsystemd-dev: sd-bus, for GNOME's remote desktop; plasma-wayland-protocols holds the
# description of KWin's fake input.
packages=(cmake make g++ pkg-config libyaml-dev libwayland-dev libxkbcommon-dev libxcb1-dev
          libxcb-xtest0-dev libsystemd-dev plasma-wayland-protocols)
needs=(cmake make "a C++20 compiler" pkg-config "libyaml 0.2.2 or later" libwayland-client
       libxkbcommon "libxcb with xcb-xtest" libsystemd plasma-wayland-protocols)
# Installed only where the release has them: libei (the EI layer; Debian 13 and later), and for
# the tests KWin's EI plugin, which kwin-wayland does not pull in without its recommends, and
# libeis, the server side the tests' own EI peer is made with.
optional=(libei-dev)
optional_needs=("libei 1.3 or later, where the system has it")
# A headless mutter and a headless KWin, each under a session bus of its own (dbus-run-session),
# drawing with Mesa's EGL and software rasteriser.
compositors=(mutter kwin-wayland dbus-daemon libegl-mesa0 libgl1-mesa-dri)
compositor_needs=(mutter kwin_wayland dbus-daemon "Mesa's EGL and software rasteriser")
# A headless Mir (miral-shell, on a virtual output), where the release has one: Debian 12's Mir
# has no virtual output, so none of it is installed there, and its tests skip.
mir=(mir-demos mir-platform-graphics-virtual mir-platform-rendering-egl-generic
     mir-platform-input-evdev10)
# Taken only together: all of a set, where the release has all of it, or none.
optional_set=()
# The build's own on macOS, where key events need no library of their own; googletest builds
# the tests.
formulae=(cmake pkg-config libyaml)
case "${1:-test}" in
  run) ;;
  # groff-base and mandoc check the manual page; dpkg-dev (dpkg-shlibdeps) and file build
  # packages; clang type-checks the macOS build's sources.
  test) packages+=(libgtest-dev libx11-dev libxi-dev xvfb sway wev "${compositors[@]}" groff-base
                  mandoc dpkg-dev file clang)
        needs+=(GoogleTest libX11 libXi Xvfb sway wev "${compositor_needs[@]}" groff mandoc clang)
        optional+=(kwin-common libeis-dev)
        optional_set+=("${mir[@]}")
        formulae+=(googletest) ;;
  fuzz) packages+=(libgtest-dev libx11-dev libxi-dev xvfb sway wev clang libclang-rt-dev)
        needs+=(GoogleTest libX11 libXi Xvfb sway wev "clang with libFuzzer")
        formulae+=(googletest) ;;
  package) packages+=(dpkg-dev file)
           needs+=("dpkg-shlibdeps (dpkg)" file) ;;
  # perf counts the system calls per tick; Xvfb, sway, KWin and mutter (with wev focused) are the
  # servers of the key-events section, and KWin's EI plugin, where the release has it, serves its
  # EI row; gdbus (libglib2.0-bin) waits for mutter's bus name; valgrind's callgrind counts the
  # instructions of a tick.
  bench) packages+=(linux-perf xvfb sway wev "${compositors[@]}" libglib2.0-bin valgrind)
         needs+=(perf Xvfb sway wev "${compositor_needs[@]}" "gdbus (GLib)" valgrind)
         optional+=(kwin-common) ;;
  *) echo "usage: $0 [run|test|fuzz|package|bench]" >&2; exit 64 ;;
esac

if [[ $OSTYPE == darwin* ]]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "setup: no Homebrew; install it, or these yourself: ${formulae[*]}" >&2
    exit 0
  fi
  missing=()
  for f in "${formulae[@]}"; do
    brew list --formula --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "setup: installing ${missing[*]}" >&2
  brew install "${missing[@]}"
  exit 0
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  list=$(printf '%s, ' "${needs[@]}" "${optional_needs[@]}")
  echo "setup: not a Debian system; install these yourself: ${list%, }" >&2
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# The packages given, where the release has every one of them (as far as the package lists tell:
# a root without lists learns after the update below), less what is installed.
add_known() {
  local p
  for p in "$@"; do
    apt-cache show --no-all-versions "$p" >/dev/null 2>&1 || return 0
  done
  for p in "$@"; do
    if ! installed "$p" && [[ " ${missing[*]} " != *" $p "* ]]; then missing+=("$p"); fi
  done
}
add_optional() {
  local p
  for p in "${optional[@]}"; do add_known "$p"; done
  [ ${#optional_set[@]} -eq 0 ] || add_known "${optional_set[@]}"
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
add_optional
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
add_optional
echo "setup: installing ${missing[*]}" >&2
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
