#!/usr/bin/env bash
# Asset server figures, side by side with Go's own file server over the same
# tree (tests/host/fileserver.go, the anchor), both on loopback in one run:
#
# 1. Throughput: wrk on a texture with 1, 16 and 64 connections, the two
#    servers alternating, three runs each; the median requests per second,
#    the ratio to the anchor and the errors wrk saw.
# 2. Idle connections: 1,000 keep-alive connections that each made one
#    request, then stay idle. The server's CPU while they idle (share of one
#    core over IDLE_SECONDS), the time a new connection's request takes then
#    (median and worst of 20), and the server's resident memory.
#
#   bench/asset_server.sh [path/to/stonefold-serve]   (default build/stonefold-serve)
# Environment: DURATION (default 5s), CONNECTIONS (default "1 16 64"),
# ROUNDS (default 3), IDLE (default 1000), IDLE_SECONDS (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."

serve=$(realpath "${1:-build/stonefold-serve}")
build=$(dirname "$serve")
duration=${DURATION:-5s}
connections=${CONNECTIONS:-1 16 64}
rounds=${ROUNDS:-3}
idle=${IDLE:-1000}
idle_seconds=${IDLE_SECONDS:-10}

for tool in wrk go python3; do
  command -v $tool >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
[[ -x $serve ]] || { echo "$serve not found: build it first" >&2; exit 1; }
ulimit -n 8192  # the idle connections, on both ends

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# The anchor serves the same bytes the program embeds: web/ and the two
# library copies under vendor/.
cp -r web "$work/tree"
mkdir -p "$work/tree/vendor/three@0.149.0" "$work/tree/vendor/peerjs@1.5.2"
cp node_modules/three/build/three.min.js "$work/tree/vendor/three@0.149.0/"
cp node_modules/peerjs/dist/peerjs.min.js "$work/tree/vendor/peerjs@1.5.2/"
env GOCACHE="$build/go-cache" GOPATH="$build/go-path" GO111MODULE=off GOPROXY=off GOFLAGS= \
  go build -o "$build/go-fileserver" tests/host/fileserver.go

# start NAME COMMAND...: starts a server that prints its address first.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" &
  pids+=($!)
  eval "${name}_pid=$!"
  for _ in $(seq 100); do
    [[ -s $work/$name.out ]] && break
    sleep 0.05
  done
  local address
  address=$(head -n1 "$work/$name.out")
  address=${address#http://}
  eval "${name}_address=${address%/}"
}
start ours "$serve"
start go "$build/go-fileserver" "$work/tree"

texture=/textures/stone.png
echo "asset server: $serve (pid $ours_pid) at $ours_address; anchor: Go $(go env GOVERSION) FileServer (pid $go_pid) at $go_address"
echo "$(nproc) cores; texture $texture, $(curl -s -o /dev/null -w '%{size_download}' "http://$ours_address$texture") bytes"

# rate ADDRESS CONNECTIONS: "REQUESTS_PER_SECOND ERRORS" of one wrk run.
rate() {
  local threads=$(($2 < 2 ? $2 : 2))  # wrk needs a connection per thread
  local report
  report=$(wrk -t"$threads" -c"$2" -d"$duration" "http://$1$texture")
  local rps errors
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$report")
  errors=$(awk '/Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} /Non-2xx/ {n += $5} END {print n + 0}' <<<"$report")
  echo "$rps $errors"
}
median() { tr ' ' '\n' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo
echo "== throughput, wrk -d$duration, median of $rounds runs, the two servers alternating"
printf '%-12s %14s %14s %8s %8s %8s\n' connections ours_req/s go_req/s ratio ours_err go_err
for c in $connections; do
  ours_rates=() go_rates=() ours_errors=0 go_errors=0
  for _ in $(seq "$rounds"); do
    read -r r e < <(rate "$ours_address" "$c"); ours_rates+=("$r"); ours_errors=$((ours_errors + e))
    read -r r e < <(rate "$go_address" "$c"); go_rates+=("$r"); go_errors=$((go_errors + e))
  done
  o=$(echo "${ours_rates[@]}" | median)
  g=$(echo "${go_rates[@]}" | median)
  printf '%-12s %14.0f %14.0f %7.2fx %8d %8d\n' "$c" "$o" "$g" "$(awk -v o="$o" -v g="$g" 'BEGIN {print o / g}')" \
    "$ours_errors" "$go_errors"
  echo "             runs: ours ${ours_rates[*]}; Go ${go_rates[*]}"
done

echo
echo "== $idle idle keep-alive connections, ${idle_seconds} s"
printf '%-8s %12s %16s %16s %12s\n' server cpu_idle new_req_median new_req_worst rss
for name in ours go; do
  pid_var=${name}_pid address_var=${name}_address
  python3 - "${!address_var}" "${!pid_var}" "$idle" "$idle_seconds" "$texture" "$name" <<'EOF'
import os, socket, statistics, sys, time

address, pid, count, seconds, path, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6]
host, port = address.rsplit(":", 1)
request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()

def answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        body += sock.recv(65536)

def cpu_ticks():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

held = []
for _ in range(count):
    s = socket.create_connection((host, int(port)))
    s.sendall(request)
    answer(s)
    held.append(s)
time.sleep(1)  # let the last answers settle
before, start = cpu_ticks(), time.monotonic()
time.sleep(seconds)
cpu = (cpu_ticks() - before) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - start)
times = []
for _ in range(20):
    t = time.perf_counter()
    with socket.create_connection((host, int(port))) as s:
        s.sendall(request)
        answer(s)
    times.append((time.perf_counter() - t) * 1000)
    time.sleep(0.05)
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0]
print(f"{name:<8} {cpu * 100:11.2f}% {statistics.median(times):13.2f} ms {max(times):13.2f} ms {int(rss) / 1024:9.1f} MiB")
for s in held:
    s.close()
EOF
done
