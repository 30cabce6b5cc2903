#!/usr/bin/env bash
# Writes a small tree whose file names need escaping in C++ source: quotes,
# backslashes (one at the very end), control characters, a digit right after
# one, non-ASCII letters and spaces. Each file holds its own name.
#   tests/tools/embed_fixture.sh FOLDER
set -euo pipefail
dir=$1
names=(
  plain.txt
  'quote"d.txt'
  'back\slash.txt'
  'escaped\"quote.txt'
  'trailing backslash\'
  $'new\nline.txt'
  $'tab\t7.txt'
  'zażółć gęślą jaźń.txt'
  'sub dir/"nested".txt'
)
rm -rf "$dir"
mkdir -p "$dir/sub dir"
for name in "${names[@]}"; do printf '%s' "$name" > "$dir/$name"; done
