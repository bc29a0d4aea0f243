#!/usr/bin/env bash
# Behind the keeper, logind decides whose session is in front, not the services. logind's state
# files in the test's own /run (/run/systemd: seat0, the sessions c1 of user A (4242) and c2 of
# user B (4444), each the user's display session) are what sd-login reads; both services say
# they take pages. Root's page goes to the service whose session is in front of seat0; the user
# whose session is at the back is closed unanswered, though its service says it takes pages.
# Switching the seat's session switches both.
# Usage: tests/e2e/isolated.sh bash keeper_logind.sh PADX42 PADX42_PORTD
# Needs root (other uids, a private /run); exits 77 where it cannot.
set -uo pipefail

padx42=$1
portd=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
port=12349
uid_a=4242
uid_b=4444

if ! setpriv --reuid=$uid_a --regid=$uid_a --clear-groups true 2>/dev/null; then
    echo "SKIP: needs root, to run programs as other users" >&2
    exit 77
fi
if ! mount -t tmpfs -o mode=0755 padx42-run /run 2>/dev/null; then
    echo "SKIP: cannot mount a private /run (run through tests/e2e/isolated.sh)" >&2
    exit 77
fi
source "$here/../common/wait.sh"

work=$(mktemp -d /tmp/padx42-klogind.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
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

# front SESSION: that session is the one in front of seat0, the other is at its back.
mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users
for uid in $uid_a $uid_b; do
    session=c1
    [ $uid = $uid_b ] && session=c2
    printf 'NAME=user%s\nDISPLAY=%s\nSESSIONS=%s\nSEATS=seat0\n' "$uid" "$session" "$session" \
        >/run/systemd/users/$uid
done
front() {
    local s other
    for s in c1 c2; do
        uid=$uid_a
        [ $s = c2 ] && uid=$uid_b
        active=0
        [ $s = "$1" ] && active=1
        printf 'UID=%s\nUSER=user%s\nACTIVE=%s\nSTATE=%s\nSEAT=seat0\nTYPE=x11\nCLASS=user\n' \
            "$uid" "$uid" "$active" "$([ $active = 1 ] && echo active || echo online)" \
            >/run/systemd/sessions/$s.new
        mv /run/systemd/sessions/$s.new /run/systemd/sessions/$s
    done
    printf 'ACTIVE=%s\nSESSIONS=c1 c2\n' "$1" >/run/systemd/seats/seat0
}
front c1

mkdir -m 0755 "$work/bin"
cp -- "$padx42" "$work/bin/padx42" && cp -- "$here/page.py" "$work/" || fail "cannot copy"
/usr/bin/python3 "$here/holder.py" "$portd" "$work/keeper.log" "$work/keeper.pid" "$work/stop" \
    >"$work/holder.out" 2>"$work/holder.err" &
pids+=($!)
wait_until 10 grep -q ready "$work/holder.out" || fail "the sockets could not be held: $(cat "$work/holder.err")"
for name in a b; do
    uid=$uid_a
    [ $name = b ] && uid=$uid_b
    mkdir -m 0700 "$work/run-$name" && chown $uid:$uid "$work/run-$name"
    : >"$work/$name.log"
    setpriv --reuid=$uid --regid=$uid --clear-groups env -i PATH="$PATH" QT_QPA_PLATFORM=offscreen \
        XDG_RUNTIME_DIR="$work/run-$name" HOME="$work/run-$name" "$work/bin/padx42" \
        2>>"$work/$name.log" &
    pids+=($!)
    wait_until 15 grep -qx 'port: held by the system for this user' "$work/$name.log" ||
        fail "$name did not register"
done
grep -q "registered the service of user $uid_a (pid [0-9]*, session c1)" "$work/keeper.log" ||
    fail "the keeper did not find A's session"
wait_until 5 grep -q "the service of user $uid_b (pid [0-9]*) takes pages" "$work/keeper.log" ||
    fail "B did not say it takes pages"

page() {
    if [ "$1" -eq 0 ]; then /usr/bin/python3 "$work/page.py" 127.0.0.1 $port 0.5 2>&1; else
        setpriv --reuid="$1" --regid="$1" --clear-groups /usr/bin/python3 "$work/page.py" \
            127.0.0.1 $port 0.5 2>&1
    fi
}
logins() { grep -c '^ web  login$' "$work/$1.log"; }
has_logins() { [ "$(logins "$1")" -eq "$2" ]; }

echo "-- c1 (A) in front"
out=$(page 0)
[ "$out" = open ] || fail "root's page: '$out'"
wait_until 5 has_logins a 1 || fail "root's page did not reach A, whose session is in front"
out=$(page $uid_b)
[ "$out" = unreachable ] || fail "B's page, B's session at the back: '$out'"
out=$(page $uid_a)
[ "$out" = open ] || fail "A's page: '$out'"
wait_until 5 has_logins a 2 || fail "A's page did not reach A"
has_logins b 0 || fail "a page reached B at the back"

echo "-- c2 (B) in front"
front c2
out=$(page 0)
[ "$out" = open ] || fail "root's page: '$out'"
wait_until 5 has_logins b 1 || fail "root's page did not reach B, whose session is in front now"
out=$(page $uid_a)
[ "$out" = unreachable ] || fail "A's page, A's session at the back: '$out'"
has_logins a 2 || fail "a page reached A at the back"
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work"/*.log; then
    fail "sanitizer report"
fi
echo "logind's seat, not the services' word, chose which service got root's and each user's pages"
exit 0
