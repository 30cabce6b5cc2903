#!/usr/bin/env bash
# The host's time to save and open a world of 100,000 changed cells, in the
# world databases and in today's region slots, side by side in one run
# (bench/world_store.cpp).
#
#   bench/world_store.sh [path/to/stonefold-serve]   (the build folder is its folder)
# Environment: ROUNDS (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(dirname "$(realpath "${1:-build/stonefold-serve}")")
cmake --build "$build" --target world_store_bench > /dev/null
# On the disk the saves folder lives on, not a memory file system.
folder=$(mktemp -d "${HOME:-/tmp}/.world-store-bench-XXXXXX")
trap 'rm -rf "$folder"' EXIT
"$build/tests/world_store_bench" "$folder"
