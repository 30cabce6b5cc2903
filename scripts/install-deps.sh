#!/usr/bin/env bash
# Installs what Stonefold Lite needs on Debian 12 for one or more purposes:
# the Debian packages below and the npm packages pinned in package-lock.json.
# Safe to run again; quick when everything is already there.
#
#   scripts/install-deps.sh run       build and play the game (make run)
#   scripts/install-deps.sh package   ... and make its Debian package (make package)
#   scripts/install-deps.sh test      ... and run every test (make test)
#   scripts/install-deps.sh bench     ... and run the benchmarks (make bench)
#   scripts/install-deps.sh windows   cross-build the Windows programs and their
#                                     installer (make windows)
#
# Each purpose takes the packages of the ones above it. A player who only
# builds and plays gets no browser, Go, MinGW, image tools or load generator.
set -euo pipefail
cd "$(dirname "$0")/.."

RUN_PACKAGES=(
  # build (patch applies cmake/webview.patch to the web view's header)
  g++ cmake make pkg-config patch
  libgtk-3-dev libwebkit2gtk-4.1-dev libboost-dev nlohmann-json3-dev libpng-dev
  # the worlds' databases (src/store/)
  libsqlite3-dev
  # WebRTC data channels in the desktop program (GStreamer's webrtcbin). The
  # headers of its WebRTC library are taken from Debian's package by the
  # build (cmake/gst_webrtc.cmake): installing that package would bring the
  # whole OpenCV development stack with it.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  # make run without a display: virtual display and window manager
  xvfb openbox wmctrl xdotool
)
PACKAGE_PACKAGES=(
  # CPack's Debian package: dpkg-shlibdeps finds the run-time libraries, and
  # file tells it which files are programs
  dpkg-dev file
)
# The Windows programs, cross-built here (the WebView2 SDK's header comes
# through the dotnet client, where there is one): MinGW-w64's posix-threads
# compilers, the installer's maker, and the header-only libraries.
WINDOWS_PACKAGES=(
  g++ cmake make patch libboost-dev nlohmann-json3-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 nsis icoutils
)
TEST_PACKAGES=(
  libgtest-dev
  # Windows resources, compiled and checked here
  binutils-mingw-w64-x86-64 gcc-mingw-w64-x86-64 icoutils
  # the Windows programs, cross-built and run under Wine: the host tests
  # (GoogleTest's sources, zlib for the PNG reader), the programs under a
  # virtual display, the installer
  "${WINDOWS_PACKAGES[@]}" googletest libz-mingw-w64-dev wine64
  # browser, window sizes, screenshots
  chromium xauth x11-utils imagemagick fonts-dejavu-core
  # SQLite's own shell, which reads and locks the world databases beside the program
  sqlite3
  # private network namespaces (ip) and listening ports (ss)
  iproute2
  # the file server the asset server is compared with
  golang-go
  # locale sources, to compile the locales that host tests switch to
  locales
  # the Debian package: its checks, and a fresh Debian 12 to install it in
  lintian appstream desktop-file-utils debootstrap
)
BENCH_PACKAGES=(wrk curl python3)

usage() {
  echo "usage: $0 run|package|test|bench|windows..." >&2
  exit 2
}

# The packages of a purpose and of the purposes it builds on.
packages_for() {
  case "$1" in
    run) echo "${RUN_PACKAGES[@]}" ;;
    package) echo "$(packages_for run) ${PACKAGE_PACKAGES[*]}" ;;
    test) echo "$(packages_for package) ${TEST_PACKAGES[*]}" ;;
    bench) echo "$(packages_for test) ${BENCH_PACKAGES[*]}" ;;
    windows) echo "${WINDOWS_PACKAGES[*]}" ;;
    *) echo "install-deps: unknown purpose '$1'" >&2; usage ;;
  esac
}

sudo_if_needed() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

[ $# -gt 0 ] || usage
packages=()
for purpose in "$@"; do
  list=$(packages_for "$purpose")
  read -r -a more <<< "$list"
  packages+=("${more[@]}")
done
# Node.js and npm may come from elsewhere than Debian; take Debian's only when
# there are none.
command -v node > /dev/null && command -v npm > /dev/null || packages+=(nodejs npm)

missing=()
for pkg in $(printf '%s\n' "${packages[@]}" | sort -u); do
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
