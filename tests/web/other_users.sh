#!/usr/bin/env bash
# Only this user's programs drive the pad. The real program runs offscreen as one user (uid
# 4242); pages connect as root, as that user and as another one (uid 4343), over 127.0.0.1, ::1
# and an IPv6 socket that reaches 127.0.0.1 (::ffff:127.0.0.1). The other user's page completes
# the handshake and is closed at once with close code 1008 and its own reason; it never logs in,
# also not while a page of the service's user is active (which it leaves alone).
# Usage: tests/e2e/isolated.sh bash other_users.sh PADX42
# Needs to switch to other uids (root, as CI runs it); exits 77 where it cannot.
set -uo pipefail

padx42=$1
port=12349
service_uid=4242
other_uid=4343
reason="connection from another user"

if ! setpriv --reuid=$other_uid --regid=$other_uid --clear-groups true 2>/dev/null; then
    # Root of the machine itself (not of a user namespace) always can.
    if grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
        echo "FAIL: root cannot run a program as uid $other_uid (setpriv)" >&2
        exit 1
    fi
    echo "SKIP: needs root, to run programs as other users" >&2
    exit 77
fi

work=$(mktemp -d /tmp/padx42-users.XXXXXX)
chmod 0755 "$work"
app_pid=""
held_pid=""
cleanup() {
    [ -n "$held_pid" ] && kill "$held_pid" 2>/dev/null && wait "$held_pid" 2>/dev/null
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/padx42.log" ] && sed 's/^/  padx42: /' "$work/padx42.log" >&2
    exit 1
}
source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"

as_user() {
    local uid=$1
    shift
    if [ "$uid" -eq 0 ]; then "$@"; else
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
    fi
}

# A page reduced to its handshake: prints "open" when the service keeps it HOLD seconds without
# a word, or "closed CODE REASON" for the service's close frame; then closes and ends.
cat >"$work/page.py" <<'EOF'
import base64, os, socket, struct, sys
host, port, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
s.settimeout(5)
s.connect((host, port))
key = base64.b64encode(os.urandom(16)).decode()
name = "[%s]" % host if ":" in host else host
s.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (name, port, key)).encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit("no handshake reply")
    data += chunk
head, data = data.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit("handshake refused: %r" % head)
s.settimeout(hold)
try:
    while len(data) < 2:
        chunk = s.recv(4096)
        if not chunk:
            print("dropped")
            sys.exit(0)
        data += chunk
except socket.timeout:
    print("open")
    s.sendall(b"\x88\x80" + os.urandom(4))  # a close frame without a body, masked
    # Until the service has closed its end: the next page then finds no page active.
    s.settimeout(5)
    while s.recv(4096):
        pass
    sys.exit(0)
s.settimeout(5)
length = data[1] & 0x7f
while len(data) < 2 + length:
    data += s.recv(4096)
if data[0] & 0x0f != 8:
    print("message")
    sys.exit(0)
code = struct.unpack("!H", data[2:4])[0] if length >= 2 else 0
print("closed %d %s" % (code, data[4:2 + length].decode()))
EOF

# page UID HOST [HOLD]: the page's line.
page() { as_user "$1" /usr/bin/python3 "$work/page.py" "$2" "$port" "${3:-0.5}" 2>&1; }
logins() { grep -c '^ web  login$' "$work/padx42.log"; }
logged_in() { [ "$(logins)" -eq "$1" ]; }

# The program is copied where its user can reach it: the build tree may lie in a home that user
# cannot enter.
mkdir -m 0755 "$work/bin"
cp -- "$padx42" "$work/bin/padx42" || fail "cannot copy $padx42"
mkdir -m 0700 "$work/run" && chown "$service_uid:$service_uid" "$work/run"
: >"$work/padx42.log"
as_user $service_uid env -i PATH="$PATH" QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/run" \
    HOME="$work/run" "$work/bin/padx42" 2>"$work/padx42.log" &
app_pid=$!
wait_until 15 grep -q "Chatserver listening on port $port" "$work/padx42.log" ||
    fail "the program did not start listening"
ipv6=""
grep -q 'IPv6 loopback (::1) is not available' "$work/padx42.log" || ipv6=1
[ -n "$ipv6" ] || echo "note: no ::1 here; the IPv6 cases are not run" >&2

hosts=(127.0.0.1)
[ -n "$ipv6" ] && hosts+=(::1 ::ffff:127.0.0.1)

expected=0
for host in "${hosts[@]}"; do
    echo "-- over $host"
    out=$(page $other_uid "$host")
    echo "  user $other_uid: $out"
    [ "$out" = "closed 1008 $reason" ] || fail "user $other_uid over $host: '$out'"
    for uid in $service_uid 0; do
        out=$(page $uid "$host")
        echo "  user $uid: $out"
        [ "$out" = open ] || fail "user $uid over $host was not served: '$out'"
        expected=$((expected + 1))
        wait_until 5 logged_in $expected || fail "user $uid over $host did not log in"
    done
done
grep -q "^refused connection from a program of user $other_uid\$" "$work/padx42.log" ||
    fail "no log line for the refused user"

echo "-- user $other_uid while a page of user $service_uid is active"
as_user $service_uid /usr/bin/python3 "$work/page.py" 127.0.0.1 "$port" 4 >"$work/held.out" 2>&1 &
held_pid=$!
expected=$((expected + 1))
wait_until 5 logged_in $expected || fail "the held page did not log in ($(logins) of $expected): $(cat "$work/held.out")"
for host in "${hosts[@]}"; do
    out=$(page $other_uid "$host")
    echo "  user $other_uid over $host: $out"
    [ "$out" = "closed 1008 $reason" ] || fail "user $other_uid over $host: '$out'"
done
grep -q 'a box\|重复连接' "$work/padx42.log" && fail "a refused user's page put up a box"
wait "$held_pid"
held_pid=""
[ "$(cat "$work/held.out")" = open ] || fail "the active page was disturbed: $(cat "$work/held.out")"
[ "$(logins)" -eq $expected ] || fail "a refused page logged in"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/padx42.log"; then
    fail "sanitizer report"
fi
echo "another user's pages refused with 1008; root's and the service's user's served"
exit 0
