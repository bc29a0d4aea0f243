#!/usr/bin/env bash
# Session following behind the port keeper. A stand-in for logind serves one session on a bus of
# the test's own; holder.py holds the port and the registration socket and runs the keeper; the
# real program registers. Its session goes to the back: its page is closed (1001), the keeper is
# told it takes no pages and closes a new page unanswered, and still no user can bind the port.
# The session comes to the front again: a page is served.
# Usage: tests/e2e/isolated.sh bash keeper_session.sh PADX42 PADX42_PORTD STANDIN
# Needs root (a private /run, another uid); exits 77 where it cannot.
set -uo pipefail

padx42=$1
portd=$2
standin=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=12349
other_uid=4343

command -v dbus-daemon >/dev/null || { echo "SKIP: no dbus-daemon (scripts/setup)" >&2; exit 77; }
if ! setpriv --reuid=$other_uid --regid=$other_uid --clear-groups true 2>/dev/null; then
    echo "SKIP: needs root, to run programs as other users" >&2
    exit 77
fi
if ! mount -t tmpfs -o mode=0755 padx42-run /run 2>/dev/null; then
    echo "SKIP: cannot mount a private /run (run through tests/e2e/isolated.sh)" >&2
    exit 77
fi
source "$here/../common/wait.sh"

work=$(mktemp -d /tmp/padx42-ksession.XXXXXX)
pids=()
cleanup() {
    exec 8>&- 2>/dev/null
    : >"$work/stop"
    local p
    [ -f "$work/keeper.pid" ] && kill "$(cat "$work/keeper.pid")" 2>/dev/null
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    local f
    for f in "$work"/*.log; do [ -f "$f" ] && sed "s|^|  $(basename "$f" .log): |" "$f" >&2; done
    exit 1
}

cat >"$work/bus.conf" <<EOF2
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF2
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/address" \
    2>"$work/bus.err" &
pids+=($!)
wait_until 10 test -s "$work/address" || fail "the private bus did not start: $(cat "$work/bus.err")"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work

mkfifo "$work/standin.in"
"$standin" <"$work/standin.in" >"$work/standin.out" 2>&1 &
pids+=($!)
exec 8>"$work/standin.in"
wait_until 10 grep -qx ready "$work/standin.out" || fail "the stand-in: $(cat "$work/standin.out")"
answers=0
answered() { [ "$(grep -cx ok "$work/standin.out")" -ge "$1" ]; }
session() {
    echo "active $1" >&8
    answers=$((answers + 1))
    wait_until 5 answered "$answers" || fail "the stand-in did not answer"
}

/usr/bin/python3 "$here/holder.py" "$portd" "$work/keeper.log" "$work/keeper.pid" "$work/stop" \
    >"$work/holder.out" 2>"$work/holder.err" &
pids+=($!)
wait_until 10 grep -q ready "$work/holder.out" || fail "the sockets could not be held: $(cat "$work/holder.err")"

"$padx42" 2>"$work/padx42.log" &
pids+=($!)
wait_until 15 grep -qx 'port: held by the system for this user' "$work/padx42.log" ||
    fail "the program did not register"
wait_until 5 grep -q 'following the login session' "$work/padx42.log" ||
    fail "the program does not follow its session"

page() { /usr/bin/python3 "$here/page.py" 127.0.0.1 "$port" "$1" 2>&1; }
count() { grep -c -- "$2" "$work/$1.log"; }
at_least() { [ "$(count "$1" "$2")" -ge "$3" ]; }

out=$(page 0.5)
[ "$out" = open ] || fail "a page in front: '$out'"

echo "-- the session goes to the back"
page 20 >"$work/held.out" &
held=$!
pids+=("$held")
wait_until 10 at_least padx42 '^ web  login$' 2 || fail "the held page did not log in"
session 0
wait "$held"
[ "$(cat "$work/held.out")" = "closed 1001 session not active" ] ||
    fail "the page at the back: $(cat "$work/held.out")"
wait_until 5 at_least keeper 'takes no pages now' 1 || fail "the keeper was not told"
out=$(page 0.5)
[ "$out" = unreachable ] || fail "a page while the session is at the back: '$out'"
out=$(setpriv --reuid=$other_uid --regid=$other_uid --clear-groups /usr/bin/python3 -c '
import socket
s = socket.socket()
try:
    s.bind(("127.0.0.1", 12349)); s.listen(1); print("bound")
except OSError:
    print("in use")' 2>&1)
[ "$out" = "in use" ] || fail "the port was free while the session was at the back: '$out'"
grep -q 'Chatserver listening' "$work/padx42.log" && fail "the program listened itself"

echo "-- the session comes to the front again"
session 1
wait_until 5 at_least keeper 'takes pages$' 2 || fail "the keeper was not told the session is back"
out=$(page 0.5)
[ "$out" = open ] || fail "a page in front again: '$out'"
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work"/*.log; then
    fail "sanitizer report"
fi
echo "behind the keeper, the service takes pages only while its session is in front"
exit 0
