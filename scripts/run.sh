#!/usr/bin/env bash
# Starts the game. With no display (neither DISPLAY nor WAYLAND_DISPLAY set)
# it runs the game on a virtual X display instead, waits until the window
# shows the page, saves a screenshot next to the program, and closes the game
# the way a user would. It never waits long for a game that has stopped, whose
# window does not appear or whose page is never drawn: it then shows what the
# game said, and fails.
set -euo pipefail
program=$(realpath "$1")

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi

WINDOW_WAIT=${WINDOW_WAIT:-30}  # seconds for the window to appear
DRAW_WAIT=${DRAW_WAIT:-60}      # seconds for the page to be drawn
CLOSE_WAIT=${CLOSE_WAIT:-15}    # seconds for the game to end once asked to close
WM_WAIT=${WM_WAIT:-30}          # seconds for the window manager to take charge

shot="$(dirname "$program")/screenshot.png"
screenshot="$(dirname "$program")/screenshot"  # saves the screen, prints its number of colours
work=$(mktemp -d)
cleanup() {
  kill ${game:-} ${wm:-} ${xvfb:-} 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to descriptor 3 once
# it accepts connections.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2> /dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "The virtual display (Xvfb) did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
echo "No display found: starting the game on the virtual display $DISPLAY"
openbox > /dev/null 2>&1 &
wm=$!
# The window can only be closed as a user would once the window manager has
# taken charge; on a busy machine that takes a while. Each probe has a time
# limit of its own, as wmctrl can wait for ever on a manager still starting.
for ((tick = 0; ; tick++)); do
  timeout 5 wmctrl -m > /dev/null 2>&1 && break
  if ! kill -0 "$wm" 2> /dev/null || ((tick >= WM_WAIT * 2)); then
    echo "The window manager (openbox) did not start within $WM_WAIT s." >&2
    exit 1
  fi
  sleep 0.5
done

# The game's messages reach the terminal as they come, and a copy is kept to
# repeat when it fails.
"$program" 2> >(tee "$work/game.log" >&2) &
game=$!

show_last_messages() {
  if [ -s "$work/game.log" ]; then
    echo "Its last messages:" >&2
    tail -n 5 "$work/game.log" | sed 's/^/  /' >&2
  fi
}

# Ends the launcher when the game has already stopped: its last words and
# its status, then a non-zero exit.
stop_if_game_ended() {
  kill -0 "$game" 2> /dev/null && return 0
  local status=0
  wait "$game" || status=$?
  game=
  sleep 0.2  # lets the copy of its messages catch up
  echo "The game stopped early with status $status.${1:+ $1}" >&2
  show_last_messages
  exit $((status == 0 ? 1 : status))
}

# The game's window, or nothing while there is none.
game_window() { xdotool search --onlyvisible --name '^Stonefold Lite$' 2> /dev/null | head -n 1 || true; }

for ((tick = 0; ; tick++)); do
  stop_if_game_ended "Its window never appeared."
  window=$(game_window)
  [ -n "$window" ] && break
  if ((tick >= WINDOW_WAIT * 2)); then
    echo "The game's window did not appear within $WINDOW_WAIT s; stopping the game." >&2
    show_last_messages
    exit 1
  fi
  sleep 0.5
done

# A drawn page has many colours; an empty web view has one or two. Only the
# window's own content counts (the screenshot tool says why).
page_drawn() {
  local colours
  colours=$("$screenshot" "$work/page.png" "$window" 2> /dev/null) && [ "$colours" -gt 16 ]
}

echo "Window open; waiting for the page to be drawn..."
for ((tick = 0; ; tick++)); do
  sleep 0.5
  stop_if_game_ended
  page_drawn && break
  if ((tick >= DRAW_WAIT * 2)); then
    echo "The page was not drawn within $DRAW_WAIT s; stopping the game." >&2
    "$screenshot" "$shot" > /dev/null 2>&1 && echo "The screenshot shows what there was: $shot" >&2
    show_last_messages
    exit 1
  fi
done
sleep 2
stop_if_game_ended
"$screenshot" "$shot" > /dev/null
echo "Screenshot of the running game: $shot"

wmctrl -c 'Stonefold Lite'
for _ in $(seq $((CLOSE_WAIT * 10))); do
  kill -0 "$game" 2> /dev/null || break
  sleep 0.1
done
if kill -0 "$game" 2> /dev/null; then
  echo "The game did not close within $CLOSE_WAIT s of the close request; stopping it." >&2
  exit 1
fi
status=0
wait "$game" || status=$?
game=
echo "The game closed with status $status."
exit "$status"
