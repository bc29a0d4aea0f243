#!/usr/bin/env bash
# Runs a test command so that whatever it starts (services, pad windows, browsers, X servers) ends
# with it, however it ends (a crash, a kill, a time-out), and no files of it are left behind.
#
# Where the machine allows (root, or user namespaces), in namespaces of its own:
#   network  port 12349 and the loopback are the test's alone;
#   pid      the command runs beneath a shell that is the namespace's first process: when that
#            shell ends, the kernel kills every process left in the namespace, and unshare
#            --kill-child ends the shell when unshare itself is killed;
#   mount    /tmp is a fresh tmpfs that goes with the namespace (a tree that lives in /tmp is
#            bound back in at its own path), and /proc shows its processes.
# Otherwise the command runs in a process group of its own with a folder of its own as TMPDIR;
# the group is killed and the folder removed when the command ends, and the test's RESOURCE_LOCK
# keeps other tests of the port away.
#
#   tests/e2e/isolated.sh COMMAND [ARGS...]      exits with the command's status
set -uo pipefail

if [ "${PADX42_ISOLATED:-}" = inside ]; then
    unset PADX42_ISOLATED
    ip link set lo up 2>/dev/null
    # A tree that lives in /tmp (a checkout there) stays reachable beneath the private /tmp: the
    # top folder of each path the test needs is held open and bound back in at its own path.
    tops=()
    for dir in "$(dirname "${BASH_SOURCE[0]}")" . "$(dirname "$1")"; do
        real=$(cd "$dir" 2>/dev/null && pwd -P) || continue
        case "$real/" in /tmp/?*) ;; *) continue ;; esac
        top=/tmp/$(cut -d/ -f3 <<<"$real")
        [[ " ${tops[*]} " == *" $top "* ]] || tops+=("$top")
    done
    fds=()
    for top in "${tops[@]}"; do
        exec {fd}<"$top" || exit 1
        fds+=("$fd")
    done
    if ! mount -t tmpfs -o mode=1777 padx42-tmp /tmp; then
        echo "isolated.sh: cannot mount a private /tmp" >&2
        exit 1
    fi
    for i in "${!tops[@]}"; do
        # --no-canonicalize: the folder held open, not whatever its name means beneath the new /tmp.
        mkdir -p "${tops[$i]}" &&
            mount --no-canonicalize --bind "/proc/$$/fd/${fds[$i]}" "${tops[$i]}" || {
            echo "isolated.sh: cannot keep ${tops[$i]} beneath the private /tmp" >&2
            exit 1
        }
        fd=${fds[$i]}
        exec {fd}<&-
    done
    cd "$PWD" || exit 1
    # Not exec: this shell stays the namespace's first process and waits for the command.
    "$@"
    exit $?
fi

flags=(--net --mount --pid --fork --kill-child --mount-proc)
[ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
if unshare "${flags[@]}" true 2>/dev/null; then
    PADX42_ISOLATED=inside exec unshare "${flags[@]}" bash "${BASH_SOURCE[0]}" "$@"
fi

echo "isolated.sh: no namespaces here; the command runs in a process group of its own" >&2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/padx42-test.XXXXXX") || exit 1
set -m
TMPDIR=$tmp "$@" &
pid=$!
trap 'kill -TERM -- "-$pid" 2>/dev/null' TERM INT HUP
status=0
while :; do
    wait "$pid"
    status=$?
    kill -0 "$pid" 2>/dev/null || break
done
kill -KILL -- "-$pid" 2>/dev/null
rm -rf "$tmp"
exit "$status"
