#!/usr/bin/env bash
# Runs a command (the README's test command unless given) on a fresh Debian root of another
# release, as a new machine would: nothing installed but make, git and certificates, so that
# the run shows what the project's own set-up installs. As root (through sudo when not).
#   scripts/fresh_root.sh [SUITE] [COMMAND]      SUITE: trixie (default), bookworm, sid
# The root is made once per machine with debootstrap under /var/tmp/keytick-root-SUITE and
# copied anew for each run; the committed HEAD of this checkout is cloned into /opt/keytick
# inside the copy, a folder that others may enter (the compositor tests run as nobody). The
# copy goes when the run ends, whatever its outcome. The run's output goes to standard output.
set -euo pipefail
suite=${1:-trixie}
command=${2:-make test}
top=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "fresh_root: needs root (debootstrap, chroot, mount)" >&2; exit 2; }
  exec sudo "$0" "$suite" "$command"
fi
if ! command -v debootstrap >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi

pristine=/var/tmp/keytick-root-$suite
# One maker at a time: a second run waits for the first one's root rather than making its own.
exec 9>"$pristine.lock"
flock 9
if [ ! -x "$pristine/usr/bin/make" ]; then
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  echo "fresh_root: making a $suite root from $mirror (once per machine)" >&2
  rm -rf "$pristine" "$pristine.new"
  if ! debootstrap --variant=minbase --include=make,git,ca-certificates "$suite" "$pristine.new" \
      "$mirror" >"$pristine.debootstrap.log" 2>&1; then
    tail -n 20 "$pristine.debootstrap.log" >&2
    echo "fresh_root: debootstrap of $suite failed; see $pristine.debootstrap.log" >&2
    exit 2
  fi
  # An archive snapshot can be older than its Release file's validity date allows (sid's, often).
  echo 'Acquire::Check-Valid-Until "false";' >"$pristine.new/etc/apt/apt.conf.d/99fresh-root"
  mv "$pristine.new" "$pristine"
fi
flock -u 9

root=$(mktemp -d "/var/tmp/keytick-run-$suite.XXXXXX")
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  # Nothing is removed while anything is still mounted below the copy.
  if ! grep -q " $root/" /proc/mounts; then rm -rf "$root"; fi
}
trap cleanup EXIT
cp -a "$pristine/." "$root/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mkdir -p "$root/opt"
git clone -q "$top" "$root/opt/keytick"
chmod 755 "$root/opt" "$root/opt/keytick"
for m in proc sys dev dev/pts; do
  mount --bind "/$m" "$root/$m"
  mounted+=("$root/$m")
done
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mounted+=("$root/dev/shm")

echo "fresh_root: $suite: $command" >&2
start=$SECONDS
rc=0
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
  CI="${CI:-}" bash -c "cd /opt/keytick && $command" </dev/null || rc=$?
echo "fresh_root: $suite: '$command' exited $rc after $((SECONDS - start)) s" >&2
exit $rc
