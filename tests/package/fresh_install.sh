#!/usr/bin/env bash
# The Debian package on a fresh Debian 12, as a player gets it: a minimal
# system made with debootstrap, `apt-get install ./PACKAGE.deb` there, the
# installed game started as a normal user on a virtual display the way its
# menu entry starts it (play.sh: window, drawn page, a saved world under the
# user's config folder), then `apt-get purge`, after which none of the
# package's files may be left.
#
#   tests/package/fresh_install.sh PACKAGE.deb SCREENSHOT_TOOL
#
# Needs root (debootstrap, chroot, mounts) and Debian's archive; without root
# it says it was skipped and exits 77. Takes a few minutes; each step is
# announced with the time so far. Whatever happens, the mounts are undone and
# the system is deleted (KEEP=1 keeps it for a look).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 PACKAGE.deb SCREENSHOT_TOOL" >&2; exit 2; }
deb=$(realpath "$1")
screenshot=$(realpath "$2")
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing the package into a fresh Debian 12 needs root (debootstrap, chroot, mounts)."
  exit 77
fi
[ -f "$deb" ] || { echo "no package at $deb: build it first (make package)" >&2; exit 1; }

started=$(date +%s)
step() { echo "== [$(($(date +%s) - started)) s] $*"; }

root=$(mktemp -d /tmp/stonefold-fresh.XXXXXX)
chmod 755 "$root"  # the system's own /: apt's download user must get in
mounts=()
# Processes still running inside the system (a game, its display) go first,
# then the mounts, newest first; the folder is deleted only when nothing is
# mounted below it any more.
cleanup() {
  local status=$? proc i
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  if [ -z "${KEEP:-}" ] && ! grep -q " $root/" /proc/mounts; then rm -rf --one-file-system "$root"
  else echo "The system stays in $root" >&2; fi
  exit $status
}
trap cleanup EXIT
mnt() { mount "$@"; mounts+=("${@: -1}"); }
in_root() {
  chroot "$root" env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
installed_count() { in_root dpkg-query -W -f='${Status}\n' | grep -c ' installed$'; }

# This machine's Debian mirror, so the fresh system sees the same archive.
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
step "debootstrap bookworm (minimal) from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; rm -f "$root.log"; exit 1; }
rm -f "$root.log"
# The same suites as here (security updates included): the package's
# library versions come from this machine's libraries.
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" && rm -f "$root/etc/apt/sources.list"
elif [ -f /etc/apt/sources.list ]; then
  cp /etc/apt/sources.list "$root/etc/apt/sources.list"
fi
cp /etc/resolv.conf "$root/etc/"
mnt -t proc proc "$root/proc"
mnt -t sysfs sysfs "$root/sys"
mnt -t devtmpfs devtmpfs "$root/dev"
mnt -t devpts devpts "$root/dev/pts"
mnt -t tmpfs tmpfs "$root/dev/shm"
mnt -t tmpfs tmpfs "$root/tmp"
in_root apt-get update -q > /dev/null
base=$(installed_count)

name=$(dpkg-deb -f "$deb" Package)
cp "$deb" "$root/tmp/"
step "apt-get install ./$(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) into the fresh system of $base packages"
in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")" > "$root/tmp/install.log" 2>&1 ||
  { tail -30 "$root/tmp/install.log" >&2; exit 1; }
echo "Packages the game pulled in: $(($(installed_count) - base)) (itself included)"
in_root dpkg-query -L "$name" > "$root/tmp/files"

step "the tools that watch the game: Xvfb, xdotool"
in_root apt-get install -y -q --no-install-recommends xvfb xdotool > /dev/null
in_root useradd --create-home player
cp "$here/play.sh" "$screenshot" "$root/tmp/"
step "the game, started as the player from its menu entry (in a network namespace of its own)"
# The menu entry's command, run by a login shell's PATH.
command=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$name.desktop")
played=0
"$here/../netns.sh" --loopback-only chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  bash /tmp/play.sh player "$command" "/tmp/$(basename "$screenshot")" || played=$?
# The last look at the screen, for whoever reads a failure.
cp "$root/tmp/fresh-install.png" "$(dirname "$deb")/" 2> /dev/null &&
  echo "Screenshot of the installed game: $(dirname "$deb")/fresh-install.png"
[ "$played" -eq 0 ] || { echo "Playing the installed game failed (status $played)." >&2; exit "$played"; }

step "apt-get purge $name"
in_root apt-get purge -y -q "$name" > /dev/null
if in_root dpkg-query -W "$name" > /dev/null 2>&1; then
  echo "dpkg still knows $name after the purge" >&2
  exit 1
fi
# Every file of the package is gone; a folder may stay only when another
# package owns it too.
left=()
while read -r path; do
  [ -e "$root$path" ] || [ -L "$root$path" ] || continue
  [ -d "$root$path" ] && in_root dpkg-query -S "$path" > /dev/null 2>&1 && continue
  left+=("$path")
done < "$root/tmp/files"
left+=($(cd "$root/var/lib/dpkg/info" && ls "$name".* "$name":* 2> /dev/null || true))
if [ ${#left[@]} -gt 0 ]; then
  echo "Left after the purge: ${left[*]}" >&2
  exit 1
fi
step "purged: none of its $(wc -l < "$root/tmp/files") paths left"
