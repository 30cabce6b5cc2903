#!/usr/bin/env bash
# Inside the fresh system (fresh_install.sh): plays the installed game as a
# user would. Starts it as USER through a login shell with the menu entry's
# COMMAND on a virtual display, waits for its window and the drawn page
# (the screen saved as /tmp/fresh-install.png), then, by keyboard alone,
# makes a world with "Nowy świat" and starts Solo in it, which writes the
# world's database at once: it must land in the user's config folder.
#
#   play.sh USER COMMAND SCREENSHOT_TOOL
set -euo pipefail
user=$1 command=$2 screenshot=$3
WINDOW_WAIT=60   # seconds for the window to appear
DRAW_WAIT=120    # seconds for the page to be drawn (software rendering)
SAVE_WAIT=30     # seconds for the world's database
shot=/tmp/fresh-install.png
worlds=/home/$user/.config/StonefoldLite/saves/worlds
work=$(mktemp -d)

# Ends what this started; the game's status after being stopped does not
# count.
stop() {
  if [ -n "${game:-}" ]; then
    kill "$game" 2> /dev/null || true  # runuser ends the game it started
    wait "$game" 2> /dev/null || true
  fi
  if [ -n "${xvfb:-}" ]; then kill "$xvfb" 2> /dev/null || true; fi
}
trap stop EXIT

fail() {
  echo "$1" >&2
  "$screenshot" "$shot" > /dev/null 2>&1 || true
  echo "The game's last messages:" >&2
  tail -n 15 "$work/game.log" | sed 's/^/  /' >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed, while the game runs.
wait_for() {
  local seconds=$1 tick
  shift
  for ((tick = 0; tick < seconds * 2; tick++)); do
    "$@" && return 0
    kill -0 "$game" 2> /dev/null || fail "The game stopped early."
    sleep 0.5
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" 2> "$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$work/display")"

runuser -l "$user" -c "export DISPLAY=$DISPLAY; exec $command" > "$work/game.log" 2>&1 &
game=$!
started=$SECONDS

window() { xdotool search --onlyvisible --name '^Stonefold Lite$' 2> /dev/null | head -n 1; }
window_shown() { [ -n "$(window)" ]; }
wait_for "$WINDOW_WAIT" window_shown || fail "The game's window did not appear within $WINDOW_WAIT s."
echo "Window shown after $((SECONDS - started)) s"

# A drawn page has many colours; an empty window has one or two.
drawn() {
  local colours
  colours=$("$screenshot" "$shot") && ((colours > 16))
}
wait_for "$DRAW_WAIT" drawn || fail "The page was not drawn within $DRAW_WAIT s."
echo "Page drawn after $((SECONDS - started)) s: $("$screenshot" "$shot") colours on the screen"

# The menu's fields in tab order: nick, the world list, its buttons (rename,
# delete, export, import, the backups, restore), the world's name and seed,
# Nowy świat, Host, Solo.
xdotool windowfocus --sync "$(window)"
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Return
sleep 1
xdotool key --delay 150 Tab Tab Return
database() { compgen -G "$worlds/*.sqlite3" | head -n 1; }
database_written() { [ -s "$(database)" ]; }
wait_for "$SAVE_WAIT" database_written || fail "No world database in $worlds within $SAVE_WAIT s."
db=$(database)
[ "$(stat -c %U "$db")" = "$user" ] || fail "$db belongs to $(stat -c %U "$db"), not $user."
[ "$(head -c 15 "$db")" = "SQLite format 3" ] || fail "$db is no SQLite database: $(head -c 100 "$db" | od -c | head -n 2)"
echo "World saved to $db"
"$screenshot" "$shot" > /dev/null
