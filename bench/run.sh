#!/usr/bin/env bash
# Runs every benchmark and prints its figures: bench/run.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
export SOURCE_DIR=$PWD SERVE_PROGRAM=$build/stonefold-serve HOST_PROGRAM=$build/stonefold-lite

for bench in bench/*.sh bench/*.mjs; do
  [ "$bench" = bench/run.sh ] && continue
  echo "== $bench"
  case "$bench" in
    *.sh) bash "$bench" "$SERVE_PROGRAM" ;;
    *.mjs) tests/netns.sh node "$bench" ;;  # WebRTC never leaves the machine
  esac
done
