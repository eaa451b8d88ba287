#!/bin/sh
# own_network.sh PROGRAM ARG...: runs a page test in a network namespace of its own, where only
# loopback is up. Chromium fails the requests that still wait for a connection whenever an
# address comes or goes on its network, and the node tests add and remove theirs on this
# machine's network all the time; a page test needs nothing beyond loopback. Where no namespace
# can be made (no root and no user namespaces), the test runs on this machine's network.
PATH="$PATH:/usr/sbin:/sbin"
if [ "$(id -u)" -eq 0 ]; then own="-n"; else own="-rn"; fi
if unshare $own true 2>/dev/null; then
  exec unshare $own sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
