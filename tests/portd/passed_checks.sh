#!/usr/bin/env bash
# padx42 applies its own checks to every socket a keeper passes it, and takes nothing else from
# the keeper on trust. A stand-in keeper (fakekeeper.py) passes every connection, another user's
# too, to the service of user A (4242):
#   - another user's page (4343) is closed by padx42 itself with 1008 "connection from another
#     user", and never logs in; A's own page is served;
#   - a keeper that sends what is no message of the keeper's is left, and registered with again;
#   - a socket that no keeper is behind any more: A listens itself.
# Usage: tests/e2e/isolated.sh bash passed_checks.sh PADX42
# Needs root (other uids, a private /run); exits 77 where it cannot.
set -uo pipefail

padx42=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=12349
uid_a=4242
uid_c=4343

if ! setpriv --reuid=$uid_c --regid=$uid_c --clear-groups true 2>/dev/null; then
    if grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
        echo "FAIL: root cannot run a program as uid $uid_c (setpriv)" >&2
        exit 1
    fi
    echo "SKIP: needs root, to run programs as other users" >&2
    exit 77
fi
if ! mount -t tmpfs -o mode=0755 padx42-run /run 2>/dev/null; then
    echo "SKIP: cannot mount a private /run (run through tests/e2e/isolated.sh)" >&2
    exit 77
fi

work=$(mktemp -d /tmp/padx42-passed.XXXXXX)
chmod 0755 "$work"
app=""
fake=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
    [ -n "$fake" ] && kill "$fake" 2>/dev/null && wait "$fake" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    sed 's/^/  padx42: /' "$work/a.log" >&2
    exit 1
}
source "$here/../common/wait.sh"
page() {
    setpriv --reuid="$1" --regid="$1" --clear-groups /usr/bin/python3 "$work/page.py" 127.0.0.1 \
        "$port" 0.5 2>&1
}
logins() { grep -c '^ web  login$' "$work/a.log"; }
count_of() { grep -c -- "$1" "$work/$2"; }
at_least() { [ "$(count_of "$1" "$2")" -ge "$3" ]; }

mkdir -m 0755 "$work/bin"
cp -- "$padx42" "$work/bin/padx42" && cp -- "$here/page.py" "$work/" || fail "cannot copy"
mkdir -m 0700 "$work/run" && chown $uid_a:$uid_a "$work/run"

/usr/bin/python3 "$here/fakekeeper.py" >"$work/fake.out" 2>"$work/fake.err" &
fake=$!
wait_until 10 grep -q ready "$work/fake.out" || fail "the stand-in keeper did not start: $(cat "$work/fake.err")"
: >"$work/a.log"
setpriv --reuid=$uid_a --regid=$uid_a --clear-groups env -i PATH="$PATH" QT_QPA_PLATFORM=offscreen \
    XDG_RUNTIME_DIR="$work/run" HOME="$work/run" "$work/bin/padx42" 2>>"$work/a.log" &
app=$!
wait_until 15 grep -qx 'port: held by the system for this user' "$work/a.log" || fail "A did not register"

echo "-- another user's page, passed to A: A closes it itself"
out=$(page $uid_c)
[ "$out" = "closed 1008 connection from another user" ] || fail "user $uid_c's passed page: '$out'"
grep -q "^refused connection from a program of user $uid_c\$" "$work/a.log" || fail "no log line for it"
[ "$(logins)" -eq 0 ] || fail "another user's passed page logged in"
out=$(page $uid_a)
[ "$out" = open ] || fail "A's own passed page: '$out'"
wait_until 5 test "$(logins)" -eq 1 || fail "A's own passed page did not log in"

echo "-- a keeper that sends what is none of its messages is left, and registered with again"
kill -USR1 "$fake"
wait_until 10 grep -q 'port: no longer registered with the keeper' "$work/a.log" || fail "A did not see the keeper go"
wait_until 10 grep -q 'the port keeper sent what is no message of it' "$work/a.log" ||
    fail "A took a message that is none of the keeper's"
wait_until 10 at_least registration fake.out 3 || fail "A did not register again after the junk"
grep -q "Chatserver listening" "$work/a.log" && fail "A listened itself while the keeper's socket was there"

echo "-- a keeper's socket that no one holds any more (left behind): A listens itself"
kill "$fake" && wait "$fake" 2>/dev/null
fake=""
wait_until 10 grep -q "^Chatserver listening on port $port\$" "$work/a.log" || fail "A did not listen itself"
grep -q "port: the keeper's socket is there but no keeper; this service listens itself" "$work/a.log" ||
    fail "no log line for the socket without a keeper"
out=$(page $uid_a)
[ "$out" = open ] || fail "A's page, served directly again: '$out'"
kill -0 "$app" 2>/dev/null || fail "A ended"
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/a.log"; then
    fail "sanitizer report"
fi
echo "a passed socket meets padx42's own checks; the keeper's word is taken only as its messages"
exit 0
