#!/usr/bin/env bash
# Runs a command in a private network namespace (tests/netns.sh) under one of
# three network conditions:
#
#   tests/desktop/network.sh unanswered COMMAND...  the dead-end link; name
#       lookups reach a resolver that never answers
#   tests/desktop/network.sh refused COMMAND...     the dead-end link; name
#       lookups fail at once (the resolver's port is closed)
#   tests/desktop/network.sh none COMMAND...        loopback alone
#
# Lookups go where /etc/resolv.conf says. Inside the namespace each of its
# resolver addresses is made a local one, so what a lookup meets is decided
# here, with no change to the file (that would need a mount namespace, which
# a chroot cannot make). With LOOKUP_LOG set, the never-answering resolver
# appends each name asked for to that file.
#
# X_SOCKET_DIR names the socket folder of a display started elsewhere
# (startDisplay({ socketDir }) in tests/desktop/harness.mjs); it is mounted
# over /tmp/.X11-unix in a mount namespace of its own, as the display's own
# socket cannot reach into a new network namespace.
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
  mounts=()
  [ -n "${X_SOCKET_DIR:-}" ] && mounts=(unshare --mount)
  exec "$here/../netns.sh" "${links[@]}" "${mounts[@]}" env STONEFOLD_LOOKUPS=1 "$0" "$condition" "$@"
fi
unset STONEFOLD_LOOKUPS

if [ -n "${X_SOCKET_DIR:-}" ]; then
  mount --bind "$X_SOCKET_DIR" /tmp/.X11-unix
  unset X_SOCKET_DIR
fi

if [ "$condition" = unanswered ]; then
  # The gateway of the dead end gets a fixed hardware address, so packets
  # for it leave without an address lookup and vanish on the unattached end;
  # without it the kernel would report the gateway unreachable after ~3 s.
  ip neigh replace 10.200.0.2 lladdr 02:00:00:00:00:02 dev rtc0 nud permanent
fi

mapfile -t resolvers < <(awk '$1 == "nameserver" { print $2 }' /etc/resolv.conf 2>/dev/null)
[ ${#resolvers[@]} -gt 0 ] || resolvers=(127.0.0.1)  # the C library's default
for address in "${resolvers[@]}"; do
  case "$address" in
    127.*|::1) ;;
    *:*) ip -6 addr add "$address/128" dev lo nodad ;;
    *) ip addr add "$address/32" dev lo ;;
  esac
done

[ "$condition" = unanswered ] || exec "$@"

# The resolver lives as long as the command, which is run as a child so
# that both end together.
coproc RESOLVER { exec node "$here/silent_resolver.mjs" "${LOOKUP_LOG:-/dev/null}" "${resolvers[@]}"; }
resolver=$RESOLVER_PID
trap 'kill $resolver ${command:-} 2>/dev/null || true' EXIT
trap 'exit 143' TERM INT
read -r ready <&"${RESOLVER[0]}" || true
[ "${ready:-}" = ready ] || { echo "$0: the silent resolver did not start" >&2; exit 1; }
"$@" &
command=$!
status=0
wait "$command" || status=$?
command=
exit "$status"
