#!/usr/bin/env bash
# Runs a command inside a private network namespace of its own, so that
# nothing it sends can leave the machine or reach this machine's own
# network address.
#
#   tests/netns.sh COMMAND...                  loopback, plus a dead-end link
#   tests/netns.sh --loopback-only COMMAND...  loopback alone
#
# The dead-end link (10.200.0.1/24 on a veth pair whose other end is left
# unattached, with the default route into it) gives WebRTC peers a host
# candidate to meet on: browsers offer no loopback candidates. Packets sent
# anywhere but loopback and 10.200.0.1 go nowhere, and name lookups that are
# sent out are never answered.
#
# As root the namespace is made directly; otherwise inside a user namespace
# that maps the caller to root.
set -euo pipefail

if [ -z "${STONEFOLD_NETNS:-}" ]; then
  mode=dead-end
  if [ "${1:-}" = --loopback-only ]; then mode=loopback; shift; fi
  flags=(--net)
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  exec unshare "${flags[@]}" env STONEFOLD_NETNS="$mode" "$0" "$@"
fi

ip link set lo up
if [ "$STONEFOLD_NETNS" = dead-end ]; then
  ip link add rtc0 type veth peer name rtc1
  ip addr add 10.200.0.1/24 dev rtc0
  ip link set rtc1 up
  ip link set rtc0 up
  ip route add default via 10.200.0.2 dev rtc0
fi
unset STONEFOLD_NETNS
exec "$@"
