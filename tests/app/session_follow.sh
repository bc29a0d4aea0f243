#!/usr/bin/env bash
# The port and the pad follow the login session. A stand-in for logind serves one session on a
# bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS); the real program runs offscreen on the virtual
# pad. A page opens the pad; the session goes to the background: the page is closed (1001), the
# pad is closed and nothing listens on the port, and padx42 --check says why. The session comes
# to the front again: the program listens again and a page is served. The same once more with
# Active only listed as invalidated, as logind may signal it. A program logind knows no session of
# follows the user's display session; with neither, it holds the port as without logind. Started
# while the session is at the back, it does not serve until the session comes to the front.
# Usage: tests/e2e/isolated.sh bash session_follow.sh PADX42 VPAD_RUN PRELOAD VPADCTL STANDIN WSPROBE
set -uo pipefail

padx42=$1
vpadrun=$2
preload=$3
vpadctl=$4
standin=$5
probe=$6
port=12349

for tool in dbus-daemon ss; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)" >&2
        exit 77
    fi
done
source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"

work=$(mktemp -d /tmp/padx42-session.XXXXXX)
pids=()
cleanup() {
    exec 8>&- 9>&- 2>/dev/null
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/padx42.log" ] && sed 's/^/  padx42: /' "$work/padx42.log" >&2
    [ -f "$work/page.out" ] && sed 's/^/  page: /' "$work/page.out" >&2
    exit 1
}

cat >"$work/bus.conf" <<EOF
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
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/address" \
    2>"$work/bus.err" &
pids+=($!)
wait_until 10 test -s "$work/address" || fail "the private bus did not start: $(cat "$work/bus.err")"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work PADX42_VPAD_SOCKET=$work/vpad.sock

mkfifo "$work/standin.in"
"$standin" <"$work/standin.in" >"$work/standin.out" 2>&1 &
pids+=($!)
exec 8>"$work/standin.in"
wait_until 10 grep -qx ready "$work/standin.out" || fail "the stand-in: $(cat "$work/standin.out")"
# session VALUE [invalidate]: the session comes to the front (1) or goes to the back (0).
answers=0
answered() { [ "$(grep -cx ok "$work/standin.out")" -ge "$1" ]; }
session() {
    echo "${2:-active} $1" >&8
    answers=$((answers + 1))
    wait_until 5 answered "$answers" ||
        fail "the stand-in did not answer: $(cat "$work/standin.out")"
}

# start_service: the program on the virtual pad, until it listens; stop_service ends it.
service=""
start_service() {
    bash "$vpadrun" --lib "$preload" "$padx42" 2>"$work/padx42.log" &
    service=$!
    pids+=("$service")
    wait_until 15 grep -q "^Chatserver listening on port $port\$" "$work/padx42.log" ||
        fail "the program did not start listening"
}
stop_service() {
    kill "$service" 2>/dev/null
    wait "$service" 2>/dev/null
    wait_until 5 not_listening || fail "the program still listens after it ended"
}
following() {
    wait_until 5 grep -q 'following the login session "/org/freedesktop/login1/session/c42"' \
        "$work/padx42.log" || fail "the program does not follow its session${1:+ ($1)}"
}
start_service
following

count() { grep -c -- "$1" "$work/padx42.log"; }
listened_since() { [ "$(count '^Chatserver listening on port')" -gt "$1" ]; }
listening() { [ -n "$(ss -Hltn "sport = :$port")" ]; }
not_listening() { ! listening; }
pad_open() { "$vpadctl" state 2>/dev/null | grep -q ' open '; }
pad_closed() { "$vpadctl" state 2>/dev/null | grep -q '^ok ' && ! pad_open; }
check_says() {
    timeout 30 bash "$vpadrun" --lib "$preload" "$padx42" --check >"$work/check.out" 2>&1
    grep -q "^session: *$1" "$work/check.out" || fail "--check: $(cat "$work/check.out")"
}

check_says "c42 on seat0, active"
grep -q 'problem: this session' "$work/check.out" && fail "--check sees a problem: $(cat "$work/check.out")"

for how in active invalidate; do
    echo "-- a page opens the pad; the session goes to the back (Active $how)"
    mkfifo "$work/page.in"
    "$probe" "ws://127.0.0.1:$port/" --send TavoStartSign --hold-stdin --timeout 30000 \
        <"$work/page.in" >"$work/page.out" 2>&1 &
    page=$!
    pids+=("$page")
    exec 9>"$work/page.in"
    wait_until 10 pad_open || fail "the page did not open the pad"
    before=$(count '^Chatserver listening on port')
    session 0 "$how"
    wait_until 5 grep -q '^closed by=server code=1001' "$work/page.out" ||
        fail "the page was not closed"
    wait_until 5 pad_closed || fail "the pad was not closed: $("$vpadctl" state)"
    listening && fail "something still listens on port $port: $(ss -Hltn "sport = :$port")"
    grep -q '^the session is not active: stopped listening on port 12349 and closed the pad$' \
        "$work/padx42.log" || fail "no log line for the session going to the back"
    out=$("$probe" "ws://127.0.0.1:$port/" --timeout 3000)
    grep -q '^error: Connection refused' <<<"$out" || fail "a page could still connect: $out"
    check_says "c42 on seat0, not active"
    grep -q 'problem: this session (c42) is not the active one of seat0' "$work/check.out" ||
        fail "--check names no problem: $(cat "$work/check.out")"
    exec 9>&-
    wait "$page"
    rm "$work/page.in"
    echo "  page: $(tail -1 "$work/page.out")"

    echo "-- the session comes to the front again"
    session 1 "$how"
    wait_until 5 listened_since "$before" ||
        fail "the program did not listen again"
    out=$("$probe" "ws://127.0.0.1:$port/" --hold 200 --timeout 5000)
    grep -q '^closed by=client ' <<<"$out" || fail "a page was not served again: $out"
    check_says "c42 on seat0, active"
done
kill -0 "$service" 2>/dev/null || fail "the program ended"
stop_service

# Started while its session is at the back: the state logind gives at start holds, before any
# change is signalled.
echo "-- started while the session is at the back"
session 0
start_service
following "started at the back"
wait_until 5 not_listening || fail "started at the back: it listens"
grep -q '^the session is not active: stopped listening on port 12349 and closed the pad$' \
    "$work/padx42.log" || fail "started at the back: no log line for it"
out=$("$probe" "ws://127.0.0.1:$port/" --timeout 3000)
grep -q '^error: Connection refused' <<<"$out" || fail "started at the back: a page connected: $out"
before=$(count '^Chatserver listening on port')
session 1
wait_until 5 listened_since "$before" || fail "started at the back: not listening once in front"
out=$("$probe" "ws://127.0.0.1:$port/" --hold 200 --timeout 5000)
grep -q '^closed by=client ' <<<"$out" || fail "started at the back: no page served in front: $out"
stop_service

# A session whose state cannot be read (logind names a session it then knows nothing of): taken
# as in front, as without logind, and --check says the same.
echo "-- a session whose state cannot be read"
session 0
session 1 ghost
start_service
following_path() {
    wait_until 5 grep -q "following the login session \"$1\"" "$work/padx42.log" ||
        fail "the program does not follow $1"
}
following_path /org/freedesktop/login1/session/gone
out=$("$probe" "ws://127.0.0.1:$port/" --hold 200 --timeout 5000)
grep -q '^closed by=client ' <<<"$out" || fail "an unreadable session: no page served: $out"
grep -q '^the session is not active' "$work/padx42.log" && fail "an unreadable session taken as at the back"
check_says "/org/freedesktop/login1/session/gone on no seat, active"
stop_service
session 0 ghost
session 1

# Started outside any session (as desktops that start autostart programs through the user's
# systemd do): the user's display session is followed instead.
echo "-- a program that logind knows no session of: the user's display session"
session 0 by-pid
start_service
following "outside a session"
session 0
wait_until 5 not_listening || fail "outside a session: still listening at the back"
session 1
wait_until 5 listening || fail "outside a session: not listening again"
check_says "c42 on seat0, active"
stop_service

echo "-- no session at all: the port is held whichever session is in front"
session 0 display
start_service
wait_until 5 grep -q '^no login session for this process, the port is held whichever session is in front; logind said "org.freedesktop.login1.NoSuchSession"$' \
    "$work/padx42.log" || fail "no line that says no session is followed"
session 0
out=$("$probe" "ws://127.0.0.1:$port/" --hold 200 --timeout 5000)
grep -q '^closed by=client ' <<<"$out" || fail "without a session, a page was not served: $out"
grep -q 'following the login session' "$work/padx42.log" && fail "it follows a session"
check_says "logind knows no session of this process (org.freedesktop.login1.NoSuchSession)"
session 1
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/padx42.log"; then
    fail "sanitizer report"
fi
echo "the port and the pad go with the session in front, and --check says so"
exit 0
