#!/usr/bin/env bash
# Asset server under load: wrk on loopback against the serve tool, with 1, 16
# and 64 connections for 10 s each (2 threads; 1 for a single connection), on
# "/" and on a texture.
# Prints requests per second, latency percentiles and errors.
#
#   bench/asset_server.sh [path/to/stonefold-serve]   (default build/stonefold-serve)
# Environment: DURATION (default 10s), CONNECTIONS (default "1 16 64").
set -euo pipefail

serve=${1:-build/stonefold-serve}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-1 16 64}

command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)" >&2; exit 1; }
[[ -x $serve ]] || { echo "$serve not found: build it first" >&2; exit 1; }

out=$(mktemp)
"$serve" >"$out" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$out"' EXIT

for _ in $(seq 100); do
  [[ -s $out ]] && break
  sleep 0.05
done
base=$(head -n1 "$out")
base=${base%/}
[[ $base == http://* ]] || { echo "the serve tool printed no address" >&2; exit 1; }

# The texture is the page's stone texture once the texture set exists;
# until then any other embedded file stands in for it.
texture=/textures/stone.png
if [[ $(curl -s -o /dev/null -w '%{http_code}' "$base$texture") != 200 ]]; then
  texture=/vendor/peerjs@1.5.2/peerjs.min.js
fi
size() { curl -s -o /dev/null -w '%{size_download}' "$base$1"; }

echo "asset server benchmark: $serve at $base, $(nproc) cores, wrk -d$duration --latency"
echo "texture path: $texture ($(size "$texture") bytes); page \"/\": $(size /) bytes"
for path in / "$texture"; do
  for c in $connections; do
    echo
    echo "== $path, $c connection(s)"
    threads=$((c < 2 ? c : 2))  # wrk needs a connection per thread
    report=$(wrk -t"$threads" -c"$c" -d"$duration" --latency "$base$path")
    grep -E 'requests in|Requests/sec|Transfer/sec|^ +(50|75|90|99)%' <<<"$report"
    # wrk mentions errors only when there were some.
    grep -E 'Socket errors|Non-2xx' <<<"$report" || echo "  errors: 0"
  done
done
