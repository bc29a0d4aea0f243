#!/usr/bin/env bash
# Runs a command in a network namespace of its own when the machine allows one (root, or user
# namespaces), so that the service's fixed port 12349 is the test's alone; otherwise runs it
# as it is, and the test's RESOURCE_LOCK keeps other tests of the port away.
set -uo pipefail
if unshare --net --map-root-user true 2>/dev/null || unshare --net true 2>/dev/null; then
    flags=(--net)
    unshare --net true 2>/dev/null || flags+=(--map-root-user)
    exec unshare "${flags[@]}" sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"
