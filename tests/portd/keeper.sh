#!/usr/bin/env bash
# The port keeper with real users, in a network namespace and a /run of their own (run it through
# tests/e2e/isolated.sh). holder.py holds the port and the registration socket as
# padx42-portd.socket does and runs the keeper with them (LISTEN_FDS). padx42 runs offscreen as
# two users, A (4242) and B (4444); pages connect as A, B, C (4343, no padx42) and root.
#   - a padx42 that listens itself lets go of the port when the system is to take it (the
#     package's takeover), and registers once the keeper is there;
#   - each user's pages reach that user's service only (the logins in each log);
#   - a page of a user without padx42 is closed before any handshake reply; so is root's, while
#     two users' services take pages and no logind says whose session is in front;
#   - no user can bind the port;
#   - the connection cap applies to passed sockets (the 25th is closed with 1013);
#   - the keeper restarted while a page is connected: the page stays, the services register again;
#   - a padx42 that dies and comes back registers again; while it is gone its user is closed;
#   - each line of the keeper carries its priority for the journal (a page passed: debug).
# Usage: tests/e2e/isolated.sh bash keeper.sh PADX42 PADX42_PORTD
# Needs root (other uids, a private /run); exits 77 where it cannot.
set -uo pipefail

padx42=$1
portd=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=12349
uid_a=4242
uid_b=4444
uid_c=4343

if ! setpriv --reuid=$uid_c --regid=$uid_c --clear-groups true 2>/dev/null; then
    if grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
        echo "FAIL: root cannot run a program as uid $uid_c (setpriv)" >&2
        exit 1
    fi
    echo "SKIP: needs root, to run programs as other users" >&2
    exit 77
fi
# A /run of this test's own: the keeper's socket lives there.
if ! mount -t tmpfs -o mode=0755 padx42-run /run 2>/dev/null; then
    echo "SKIP: cannot mount a private /run (run through tests/e2e/isolated.sh)" >&2
    exit 77
fi

work=$(mktemp -d /tmp/padx42-portd.XXXXXX)
chmod 0755 "$work"
declare -A app_pid=()
holder_pid=""
bg_pids=()
cleanup() {
    local p
    : >"$work/stop"
    for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${app_pid[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    if [ -n "$holder_pid" ]; then
        kill "$holder_pid" 2>/dev/null
        [ -f "$work/keeper.pid" ] && kill "$(cat "$work/keeper.pid")" 2>/dev/null
        wait "$holder_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local f
    for f in "$work"/*.log; do
        [ -f "$f" ] && sed "s|^|  $(basename "$f" .log): |" "$f" >&2
    done
    exit 1
}
source "$here/../common/wait.sh"

as_user() {
    local uid=$1
    shift
    if [ "$uid" -eq 0 ]; then "$@"; else
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
    fi
}
page() { as_user "$1" /usr/bin/python3 "$work/page.py" "$2" "$port" "${3:-0.5}" "${4:-1}" 2>&1; }
logins() { grep -c '^ web  login$' "$work/$1.log"; }
has_logins() { [ "$(logins "$1")" -eq "$2" ]; }
count_of() { grep -c -- "$2" "$work/$1.log"; }
has_count() { [ "$(count_of "$1" "$2")" -ge "$3" ]; }
registered_line="port: held by the system for this user"

mkdir -m 0755 "$work/bin"
cp -- "$padx42" "$work/bin/padx42" && cp -- "$portd" "$work/bin/padx42-portd" &&
    cp -- "$here/page.py" "$here/holder.py" "$work/" || fail "cannot copy the programs"
chmod 0644 "$work/page.py"

# start_app NAME UID: padx42 as that user, its log in NAME.log.
start_app() {
    local name=$1 uid=$2
    mkdir -p -m 0700 "$work/run-$name" && chown "$uid:$uid" "$work/run-$name"
    : >"$work/$name.log"
    # setpriv itself, not a shell function around it: the pid is padx42's once setpriv execs it.
    setpriv --reuid="$uid" --regid="$uid" --clear-groups env -i PATH="$PATH" \
        QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run-$name" HOME="$work/run-$name" \
        "$work/bin/padx42" 2>>"$work/$name.log" &
    app_pid[$name]=$!
}
stop_app() {
    kill "${app_pid[$1]}" && wait "${app_pid[$1]}" 2>/dev/null
    unset "app_pid[$1]"
}
port_free() {
    /usr/bin/python3 -c "import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $port))" 2>/dev/null
}

echo "-- A alone, no keeper: it listens itself"
start_app a $uid_a
wait_until 15 grep -q "Chatserver listening on port $port" "$work/a.log" || fail "A did not listen"
grep -q '^port: this service listens itself$' "$work/a.log" || fail "A's log does not say it listens itself"
out=$(page $uid_a 127.0.0.1)
[ "$out" = open ] || fail "A's page, served directly: '$out'"
wait_until 5 has_logins a 1 || fail "A's direct page did not log in"

echo "-- the package takes the port over: A lets go of it, then registers with the keeper"
mkdir -p -m 0755 /run/padx42 && : >/run/padx42/takeover
wait_until 10 port_free || fail "A kept the port while the system was to take it"
grep -q 'port: the system takes the port once older services let go of it' "$work/a.log" ||
    fail "A's log does not say it waits for the system"
/usr/bin/python3 "$work/holder.py" "$work/bin/padx42-portd" "$work/keeper.log" "$work/keeper.pid" \
    "$work/stop" >"$work/holder.out" 2>"$work/holder.err" &
holder_pid=$!
wait_until 10 grep -q ready "$work/holder.out" || fail "the sockets could not be held: $(cat "$work/holder.err")"
rm -f /run/padx42/takeover
wait_until 10 grep -qx "$registered_line" "$work/a.log" || fail "A did not register"
ipv6=""
[ "$(grep -o 'holding the port on [0-9]*' "$work/keeper.log" | head -1)" = "holding the port on 3" ] && ipv6=1
[ -n "$ipv6" ] || echo "note: no ::1 here; the IPv6 cases are not run" >&2
hosts=(127.0.0.1)
[ -n "$ipv6" ] && hosts+=(::1 ::ffff:127.0.0.1)

echo "-- B starts where the keeper is: it registers and never listens"
start_app b $uid_b
wait_until 15 grep -qx "$registered_line" "$work/b.log" || fail "B did not register"
grep -q "Chatserver listening\|cannot listen" "$work/b.log" && fail "B tried to listen itself"

echo "-- each user's pages reach that user's service only"
expect_a=1
expect_b=0
for host in "${hosts[@]}"; do
    out=$(page $uid_a "$host")
    [ "$out" = open ] || fail "A's page over $host: '$out'"
    expect_a=$((expect_a + 1))
    wait_until 5 has_logins a $expect_a || fail "A's page over $host did not reach A"
    out=$(page $uid_b "$host")
    [ "$out" = open ] || fail "B's page over $host: '$out'"
    expect_b=$((expect_b + 1))
    wait_until 5 has_logins b $expect_b || fail "B's page over $host did not reach B"
    has_logins a $expect_a || fail "B's page over $host reached A"
done
has_logins b $expect_b || fail "a page reached B more often than B's own"
has_count keeper "passed a connection of user $uid_a to the service of pid" 1 || fail "no line for A's pages in the keeper's log"

echo "-- a user with no padx42, and root with two users registered, are closed unanswered"
for host in "${hosts[@]}"; do
    out=$(page $uid_c "$host")
    [ "$out" = unreachable ] || fail "C's page over $host: '$out'"
    out=$(page 0 "$host")
    [ "$out" = unreachable ] || fail "root's page over $host went to a user no session chose: '$out'"
done
has_count keeper "closed a connection of user $uid_c: no service of that user takes pages" 1 ||
    fail "no line for C's page in the keeper's log"
has_logins a $expect_a && has_logins b $expect_b || fail "a closed page reached a service"

echo "-- no user can bind the port"
for host in "${hosts[@]}"; do
    out=$(as_user $uid_c /usr/bin/python3 -c '
import socket, sys
host = sys.argv[1]
for reuse in (False, True):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    if reuse:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind((host, 12349))
        s.listen(1)
        print("bound")
        sys.exit(0)
    except OSError:
        pass
print("in use")' "$host" 2>&1)
    [ "$out" = "in use" ] || fail "user $uid_c could bind $host:$port: '$out'"
done

echo "-- the connection cap holds for passed sockets: the 25th of one user is closed with 1013"
out=$(page $uid_a 127.0.0.1 0.5 25)
[ "$out" = "closed 1013 too many connections" ] || fail "the 25th passed connection: '$out'"
expect_a=$((expect_a + 1)) # the first of them became the active page
wait_until 10 has_logins a $expect_a || fail "the first of the 25 did not log in"
# Until A holds none of them: the next page finds no page active.
wait_until 10 has_count a "the active page left" $((expect_a)) || fail "A did not see the 25 go"

echo "-- the keeper restarted while a page is connected"
setpriv --reuid=$uid_a --regid=$uid_a --clear-groups /usr/bin/python3 "$work/page.py" 127.0.0.1 \
    "$port" 4 >"$work/held.out" 2>&1 &
held=$!
bg_pids+=("$held")
expect_a=$((expect_a + 1))
wait_until 5 has_logins a $expect_a || fail "the held page did not log in"
old_keeper=$(cat "$work/keeper.pid")
kill "$old_keeper"
keeper_back() { [ "$(cat "$work/keeper.pid")" != "$old_keeper" ]; }
wait_until 10 keeper_back || fail "the keeper did not come back"
wait_until 10 has_count a "^$registered_line\$" 2 || fail "A did not register again"
wait_until 10 has_count b "^$registered_line\$" 2 || fail "B did not register again"
wait "$held"
[ "$(cat "$work/held.out")" = open ] || fail "the page connected across the restart was disturbed: $(cat "$work/held.out")"
wait_until 5 has_count a "the active page left" $expect_a || fail "the held page did not leave A"
out=$(page $uid_a 127.0.0.1)
[ "$out" = open ] || fail "A's page after the keeper's restart: '$out'"
expect_a=$((expect_a + 1))
wait_until 5 has_logins a $expect_a || fail "A's page after the restart did not reach A"

echo "-- a padx42 that dies and comes back registers again"
stop_app b
wait_until 10 has_count keeper "the service of user $uid_b .* is no longer registered" 1 ||
    fail "the keeper did not see B go"
out=$(page $uid_b 127.0.0.1)
[ "$out" = unreachable ] || fail "B's page while B is gone: '$out'"
out=$(page 0 127.0.0.1)
[ "$out" = open ] || fail "root's page with A's service the only one: '$out'"
expect_a=$((expect_a + 1))
wait_until 5 has_logins a $expect_a || fail "root's page did not reach A"
start_app b $uid_b
wait_until 15 grep -qx "$registered_line" "$work/b.log" || fail "B did not register again"
out=$(page $uid_b 127.0.0.1)
[ "$out" = open ] || fail "B's page after B came back: '$out'"
wait_until 5 has_logins b 1 || fail "B's page after B came back did not reach B"

echo "-- each of the keeper's lines at its priority: a page passed at debug, start and stop at notice"
unmarked=$(grep -v -E '^<[0-7]>' "$work/keeper.log")
[ -z "$unmarked" ] || fail "lines of the keeper without a priority: $unmarked"
# The priorities the lines with TEXT have, each once.
priorities_of() { grep -- "$1" "$work/keeper.log" | cut -c1-3 | sort -u | tr -d '\n'; }
at_priority() {
    local got
    got=$(priorities_of "$2")
    [ "$got" = "$1" ] || fail "the keeper's lines '$2' at '$got', not $1"
}
at_priority "<7>" "passed a connection of user $uid_a to the service of pid"
at_priority "<7>" "passed a connection of user $uid_b to the service of pid"
at_priority "<5>" "padx42-portd: holding the port on"
at_priority "<5>" "padx42-portd: stopping on SIGTERM" # the restart's
at_priority "<6>" "registered the service of user"
at_priority "<6>" "closed a connection of user $uid_c: no service of that user takes pages"
at_priority "<6>" "the service of user $uid_b (pid [0-9]*) is no longer registered: it closed"

for name in a b; do
    kill -0 "${app_pid[$name]}" 2>/dev/null || fail "$name ended"
done
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work"/*.log; then
    fail "sanitizer report"
fi
echo "each user's pages reached that user's service only; the port stayed the system's"
exit 0
