#!/usr/bin/env bash
# Installs what building, running and testing Stonefold Lite needs on Debian 12:
# the Debian packages below and the npm packages pinned in package-lock.json.
# Safe to run again; quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # build
  g++ cmake make pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost-dev nlohmann-json3-dev libpng-dev libgtest-dev
  # WebRTC data channels in the desktop program (GStreamer's webrtcbin)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # Windows resources, compiled and checked here
  binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64 icoutils
  # tests: browser, virtual display, window manager, screenshots
  chromium xvfb xauth openbox wmctrl xdotool x11-utils imagemagick fonts-dejavu-core
  # tests: private network namespaces (ip) and listening ports (ss)
  iproute2
  # tests: the file server the asset server is compared with
  golang-go
  # tests: locale sources, to compile the locales that host tests switch to
  locales
  # benchmarks
  wrk
  curl
)

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
# Node.js and npm may come from elsewhere than Debian; take Debian's only when
# there are none.
command -v node > /dev/null && command -v npm > /dev/null || PACKAGES+=(nodejs npm)
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_if_needed apt-get update -q
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 18 ]; then
  echo "Node.js 18 or later is needed; found $(node --version) at $(command -v node)" >&2
  exit 1
fi

# npm packages: reinstall only when the lock file changed since the last install.
stamp=node_modules/.installed-lock
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "Installing npm packages from package-lock.json"
  npm ci --ignore-scripts --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
