#!/usr/bin/env bash
# Runs a command in a private network namespace (tests/netns.sh) under one of
# three network conditions, each with its own resolver setting in a private
# mount namespace:
#
#   tests/desktop/network.sh unanswered COMMAND...  the dead-end link; name
#       lookups go out into it and are never answered
#   tests/desktop/network.sh refused COMMAND...     the dead-end link; name
#       lookups fail at once (the resolver's port is closed)
#   tests/desktop/network.sh none COMMAND...        loopback alone
#
# X_SOCKET_DIR names the socket folder of a display started elsewhere
# (startDisplay({ socketDir }) in tests/desktop/harness.mjs); it is mounted
# over /tmp/.X11-unix, as the display's own socket cannot reach into a new
# network namespace.
set -euo pipefail
here=$(dirname "$(realpath "$0")")

condition=${1:-}
case "$condition" in
  unanswered|refused|none) shift ;;
  *) echo "usage: $0 unanswered|refused|none COMMAND..." >&2; exit 2 ;;
esac

if [ -z "${STONEFOLD_LOOKUPS:-}" ]; then
  links=()
  [ "$condition" = none ] && links=(--loopback-only)
  exec "$here/../netns.sh" "${links[@]}" unshare --mount env STONEFOLD_LOOKUPS=1 "$0" "$condition" "$@"
fi
unset STONEFOLD_LOOKUPS

case "$condition" in
  unanswered)
    # The gateway of the dead end gets a fixed hardware address, so packets
    # for it leave without an address lookup and vanish on the unattached end;
    # without it the kernel would report the gateway unreachable after ~3 s.
    ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:02 dev rtc0 nud permanent
    nameserver=192.0.2.53 ;;
  refused) nameserver=127.0.0.1 ;;
  none) nameserver=192.0.2.53 ;;  # no route: lookups fail at once
esac
conf=$(mktemp)
echo "nameserver $nameserver" >"$conf"
mount --bind "$conf" /etc/resolv.conf
rm "$conf"
if [ -n "${X_SOCKET_DIR:-}" ]; then
  mount --bind "$X_SOCKET_DIR" /tmp/.X11-unix
  unset X_SOCKET_DIR
fi
exec "$@"
