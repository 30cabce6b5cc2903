#!/usr/bin/env bash
# Cross-builds the Windows programs on Debian 12 with MinGW-w64:
#   scripts/windows.sh [--if-possible] BUILD_DIR [TARGET...]
# configures BUILD_DIR with cmake/mingw-w64.cmake and builds TARGETs (all by
# default; "windows_package" also makes the installer and the portable zip).
# With --if-possible, a piece this machine cannot have (the MinGW-w64 posix
# compiler, or the dotnet client that fetches the WebView2 SDK) ends it with
# status 77 and a line that says which, as a skipped test; without, status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

missing_status=1
if [ "${1:-}" = --if-possible ]; then
  missing_status=77
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--if-possible] BUILD_DIR [TARGET...]" >&2; exit 2; }
build=$1
shift

missing() {
  echo "no Windows build: $*" >&2
  exit "$missing_status"
}
command -v x86_64-w64-mingw32-g++-posix > /dev/null ||
  missing "no x86_64-w64-mingw32-g++-posix (Debian package g++-mingw-w64-x86-64-posix)"
# The WebView2 SDK's header comes through the dotnet client's NuGet
# configuration; once fetched, it stays in the build folder.
if ! command -v dotnet > /dev/null && [ ! -f "$build/webview2/include/WebView2.h" ]; then
  missing "no dotnet client to fetch the WebView2 SDK (NuGet package Microsoft.Web.WebView2) with"
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=ON --log-level=WARNING
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build" -j "${JOBS:-$(nproc)}" "${targets[@]}"
