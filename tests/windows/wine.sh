#!/usr/bin/env bash
# Runs a program of the Windows build under wine64, in a Wine prefix of its
# own inside that build folder (made once, on first use):
#   tests/windows/wine.sh WINDOWS_BUILD PROGRAM [ARGS...]
# Ends with status 77 (a skipped test) when wine64 or the build's program is
# missing (a machine without the Windows build's pieces skipped that build).
set -euo pipefail
build=$1
shift
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "skipped: no wine64 (Debian package wine64)" >&2; exit 77; }
# A program of the build (a path in it, not a Windows path or one of Wine's
# own programs such as reg) must be there.
program=$1
case $program in
  *.exe) [[ $program == *[:\\]* ]] || [ -f "$build/$program" ] ||
    { echo "skipped: no $build/$program: the Windows build was skipped" >&2; exit 77; } ;;
esac
export WINEPREFIX=$build/wine-prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  (flock 9; [ -f "$WINEPREFIX/system.reg" ] || "$wine" wineboot -i > /dev/null 2>&1) 9> "$build/wine-prefix.lock"
fi
cd "$build"
exec "$wine" "$@"
