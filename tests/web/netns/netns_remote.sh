#!/usr/bin/env bash
# Only pages on this machine may use the server. Two network namespaces of this test's own,
# joined by a veth pair: the real program runs offscreen in one; pages connect from the other
# (another machine, as far as the server can tell) and from the server's own loopback.
# The server listens on 127.0.0.1 and ::1 only, so the kernel refuses a remote page before the
# program sees it: no login, no box, not one descriptor more in the program. A loopback page
# logs in, over IPv4 and IPv6.
# Usage: netns_remote.sh PADX42 WSPROBE
# Runs as any user where the kernel allows unprivileged user namespaces, and the same way as root:
# it first enters user, network, mount and pid namespaces of its own (unshare -rn and more), with
# /run and /tmp as tmpfs there, so that nothing of it reaches the machine and nothing it starts
# outlives it. Where that cannot be had it exits 77 and says why; as root (CI) that is a failure.
set -uo pipefail

cannot() {
    if [ "$(id -u)" -eq 0 ]; then
        echo "FAIL: $* (as root this test must run, not skip)" >&2
        exit 1
    fi
    echo "SKIP: $*" >&2
    exit 77
}
command -v ip >/dev/null 2>&1 || cannot "ip (iproute2) is not installed"
if [ "${PADX42_NETNS_REMOTE:-}" != inside ]; then
    flags=(--map-root-user --net --mount --pid --fork --kill-child --mount-proc)
    if ! why=$(unshare "${flags[@]}" true 2>&1); then
        cannot "no user and network namespaces of its own here (unshare ${flags[*]}: $why);" \
            "the kernel may not allow them (sysctl kernel.unprivileged_userns_clone," \
            "user.max_user_namespaces)"
    fi
    PADX42_NETNS_REMOTE=inside exec unshare "${flags[@]}" bash "${BASH_SOURCE[0]}" "$@"
fi
unset PADX42_NETNS_REMOTE
# ip netns keeps its mount points in /run/netns: on a tmpfs of this namespace's own. /tmp too,
# unless the tree or the program lives there (a checkout in /tmp): the trap below then removes
# what the test made in it.
under_tmp() { case "$(cd "$1" 2>/dev/null && pwd -P)/" in /tmp/*) return 0 ;; esac; return 1; }
dirs=(/run)
under_tmp "$(dirname "${BASH_SOURCE[0]}")" || under_tmp "$(dirname "$1")" ||
    under_tmp "$(dirname "$2")" || dirs+=(/tmp)
for dir in "${dirs[@]}"; do
    mount -t tmpfs -o mode=1777 "padx42-netns$dir" "$dir" || cannot "cannot mount a tmpfs on $dir"
done

padx42=$1
probe=$2
port=12349
srv=padx42-srv-$$
cli=padx42-cli-$$

fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/padx42.log" ] && sed 's/^/  padx42: /' "$work/padx42.log" >&2
    exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/../../common/wait.sh"

work=$(mktemp -d /tmp/padx42-netns.XXXXXX)
made_srv=""
made_cli=""
app_pid=""
held_pid=""
cleanup() {
    exec 7>&- 2>/dev/null
    [ -n "$held_pid" ] && kill "$held_pid" 2>/dev/null && wait "$held_pid" 2>/dev/null
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -n "$made_cli" ] && ip netns del "$cli" 2>/dev/null
    [ -n "$made_srv" ] && ip netns del "$srv" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$srv" 2>"$work/netns.err" ||
    cannot "cannot create a network namespace: $(cat "$work/netns.err")"
made_srv=1
ip netns add "$cli" || fail "cannot create the client namespace"
made_cli=1

# The pair is made inside the server namespace with its peer in the client one: nothing of it
# ever exists in the namespace the test was started from.
ip -n "$srv" link add v42s type veth peer name v42c netns "$cli" ||
    fail "cannot create the veth pair"
ip -n "$srv" addr add 10.213.0.1/30 dev v42s || fail "address in $srv"
ip -n "$cli" addr add 10.213.0.2/30 dev v42c || fail "address in $cli"
ipv6=1
ip -n "$srv" addr add fd42:213::1/64 dev v42s nodad 2>/dev/null || ipv6=""
ip -n "$cli" addr add fd42:213::2/64 dev v42c nodad 2>/dev/null || ipv6=""
for ns in "$srv" "$cli"; do
    ip -n "$ns" link set lo up || fail "loopback in $ns"
done
ip -n "$srv" link set v42s up || fail "link up in $srv"
ip -n "$cli" link set v42c up || fail "link up in $cli"
if [ -n "$ipv6" ] && ! ip -n "$srv" -6 addr show dev lo | grep -q '::1/128'; then
    ipv6=""
fi
[ -n "$ipv6" ] || echo "note: no IPv6 inside the namespaces; the IPv6 cases are not run" >&2

# start_program WHAT: the program, offscreen, in the server namespace, until it listens.
# `ip netns exec` and env exec in place, so the pid is the program's own.
start_program() {
    : >"$work/padx42.log"
    ip netns exec "$srv" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" "$padx42" \
        2>"$work/padx42.log" &
    app_pid=$!
    wait_until 15 grep -q "Chatserver listening on port $port" "$work/padx42.log" ||
        fail "${1:+$1, }the program did not start listening"
}
start_program ""

logins() { grep -c '^ web  login$' "$work/padx42.log"; }
# Whether the log holds exactly N logins now: a command, so that wait_until reads the log anew
# at each try rather than a count taken once before the wait.
logins_are() { [ "$(logins)" -eq "$1" ]; }
fds() { find "/proc/$app_pid/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# run_probe NAMESPACE URL [probe options]: prints the probe's lines; fails on a timeout.
run_probe() {
    local ns=$1 url=$2 out status
    shift 2
    out=$(ip netns exec "$ns" "$probe" "$url" --timeout 8000 "$@")
    status=$?
    echo "$out"
    [ "$status" -eq 0 ] || return 1
}

# expect_refused NAMESPACE URL DESCRIPTION: the kernel refuses the connection; the program's
# descriptors do not move.
expect_refused() {
    local out before
    before=$(fds)
    echo "-- $3"
    out=$(run_probe "$1" "$2") || fail "$3: the probe timed out: $out"
    echo "$out" | sed 's/^/  probe: /'
    grep -q '^error: Connection refused' <<<"$out" || fail "$3: not refused at connect: $out"
    grep -q '^connected$' <<<"$out" && fail "$3: the connection was accepted: $out"
    [ "$(fds)" -eq "$before" ] || fail "$3: the program's descriptors went from $before to $(fds)"
    kill -0 "$app_pid" 2>/dev/null || fail "$3: the program ended"
}

echo "-- what listens on port $port in the program's namespace"
listening=$(ip netns exec "$srv" ss -Hltn "sport = :$port" | awk '{ print $4 }' | sort | tr '\n' ' ')
echo "  $listening"
expected="127.0.0.1:$port "
[ -n "$ipv6" ] && expected="$expected[::1]:$port "
[ "$listening" = "$expected" ] || fail "listening on '$listening', expected '$expected'"

expect_refused "$cli" "ws://10.213.0.1:$port/" "a page on another machine, no page connected"
expect_refused "$srv" "ws://10.213.0.1:$port/" \
    "a page on this machine through its network address, not loopback"
[ "$(logins)" -eq 0 ] || fail "a remote page logged in"

# A host on the network that opens connections as fast as it can gets none.
echo "-- 2000 connections from another machine"
before=$(fds)
refusedn=$(ip netns exec "$cli" python3 -c '
import socket, sys
refused = 0
for _ in range(2000):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((sys.argv[1], int(sys.argv[2])))
    except ConnectionRefusedError:
        refused += 1
    except OSError:
        pass
    s.close()
print(refused)' 10.213.0.1 "$port")
[ "$refusedn" = 2000 ] || fail "of 2000 remote connections, $refusedn were refused"
[ "$(fds)" -eq "$before" ] || fail "the program's descriptors went from $before to $(fds)"
echo "  all refused; the program's descriptors stayed at $before"

# A loopback page logs in and stays; a remote page meanwhile is closed rather than getting the
# "already connected" box, and the loopback page is left alone.
echo "-- a page on this machine (127.0.0.1), kept open"
mkfifo "$work/hold"
: >"$work/held.out"
ip netns exec "$srv" "$probe" "ws://127.0.0.1:$port/" --hold-stdin --timeout 60000 \
    <"$work/hold" >"$work/held.out" 2>&1 &
held_pid=$!
exec 7>"$work/hold"
wait_until 10 grep -q '^connected$' "$work/held.out" || fail "the loopback page did not connect"
wait_until 5 logins_are 1 || fail "the loopback page did not log in"

expect_refused "$cli" "ws://10.213.0.1:$port/" \
    "a page on another machine while a local page is connected"
if [ -n "$ipv6" ]; then
    expect_refused "$cli" "ws://[fd42:213::1]:$port/" \
        "a page on another machine over IPv6 while a local page is connected"
fi
grep -q '^closed' "$work/held.out" && fail "the local page was closed: $(cat "$work/held.out")"
[ "$(logins)" -eq 1 ] || fail "a remote page logged in"

exec 7>&-
wait_until 10 grep -q '^closed by=client ' "$work/held.out" ||
    fail "the local page did not close normally: $(cat "$work/held.out")"
wait "$held_pid"
held_pid=""
sed 's/^/  probe: /' "$work/held.out"

if [ -n "$ipv6" ]; then
    echo "-- a page on this machine over IPv6 (::1)"
    out=$(run_probe "$srv" "ws://[::1]:$port/" --hold 300) || fail "the ::1 page timed out: $out"
    echo "$out" | sed 's/^/  probe: /'
    grep -q '^connected$' <<<"$out" || fail "the ::1 page did not connect: $out"
    grep -q '^closed by=client ' <<<"$out" || fail "the ::1 page was closed by the server: $out"
    wait_until 5 logins_are 2 || fail "the ::1 page did not log in"
fi

if grep -q "refused connection from \"\\(::ffff:\\)\\?127\\.\\|refused connection from \"::1\"" \
    "$work/padx42.log"; then
    fail "a loopback page was refused"
fi
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/padx42.log"; then
    fail "sanitizer report"
fi
kill "$app_pid" 2>/dev/null
wait "$app_pid" 2>/dev/null
app_pid=""

# IPv6 turned off: 127.0.0.1 is served, and the log says why ::1 is not.
echo "-- a machine with IPv6 turned off"
ip netns exec "$srv" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.lo.disable_ipv6=1 ||
    fail "cannot turn IPv6 off in $srv"
start_program "without IPv6"
grep -qx 'IPv6 loopback (::1) is not available; serving on 127.0.0.1 only' "$work/padx42.log" ||
    fail "without IPv6, no line that says so"
out=$(run_probe "$srv" "ws://127.0.0.1:$port/" --hold 200) || fail "the 127.0.0.1 page timed out"
grep -q '^connected$' <<<"$out" || fail "without IPv6 the 127.0.0.1 page did not connect: $out"
grep -q 'cannot listen' "$work/padx42.log" && fail "without IPv6 it reports a failure to listen"
echo "  served on 127.0.0.1 only, and said so"
echo "remote pages refused, loopback pages served"
exit 0
