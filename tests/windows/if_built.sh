#!/usr/bin/env bash
# Runs a test of the Windows programs only when they can run here:
#   tests/windows/if_built.sh WINDOWS_BUILD COMMAND [ARGS...]
# Ends with status 77 (a skipped test), saying why, when wine64 or the
# Windows build is missing.
set -euo pipefail
build=$1
shift
command -v wine64 > /dev/null || [ -x /usr/lib/wine/wine64 ] || { echo "skipped: no wine64 (Debian package wine64)" >&2; exit 77; }
[ -f "$build/stonefold-lite.exe" ] || { echo "skipped: no $build/stonefold-lite.exe: the Windows build was skipped" >&2; exit 77; }
exec "$@"
