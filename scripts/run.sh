#!/usr/bin/env bash
# Starts the game. With no display (neither DISPLAY nor WAYLAND_DISPLAY set)
# it runs the game on a virtual X display instead, waits until the window
# shows the page, saves a screenshot next to the program, and closes the game
# the way a user would.
set -euo pipefail
program=$(realpath "$1")

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

shot="$(dirname "$program")/screenshot.png"
display=:$((90 + RANDOM % 500))
echo "No display found: starting the game on the virtual display $display"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp > /dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" "${wm:-}" "${game:-}" 2> /dev/null || true; }
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.1; done
openbox > /dev/null 2>&1 &
wm=$!

"$program" &
game=$!
if ! xdotool search --sync --onlyvisible --name '^Stonefold Lite$' > /dev/null 2>&1; then
  echo "The game's window did not appear." >&2
  exit 1
fi
echo "Window open; waiting for the page to be drawn..."
for _ in $(seq 120); do
  sleep 0.5
  import -window root "$shot" 2> /dev/null || continue
  # A drawn page has many colours; an empty window has one or two.
  [ "$(identify -format '%k' "$shot")" -gt 16 ] && break
done
sleep 2
import -window root "$shot"
echo "Screenshot of the running game: $shot"

wmctrl -c 'Stonefold Lite'
status=0
wait "$game" || status=$?
echo "The game closed with status $status."
exit "$status"
