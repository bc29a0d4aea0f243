#!/usr/bin/env bash
# padx42 --check on the virtual pad, on a desktop of its own, for each way a desk can fail:
# no pad, a pad without HID interface 1, a pad this user may not open, port 12349 held by
# another program; that it passes where signing works, also while this user's own service holds
# the port; and that no system tray is a warning only. Run in a network namespace of its own
# (isolated.sh).
# Usage: deskcheck_vpad.sh PADX42 VPAD_RUN PRELOAD XSESSION_SH
set -uo pipefail

padx42=$1
vpadrun=$2
preload=$3
xsession=$4
port=12349

for tool in Xvfb trayer xdpyinfo xprop xdotool python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)" >&2
        exit 77
    fi
done
if ! python3 -c "import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', $port))" 2>/dev/null; then
    echo "SKIP: port $port is in use by another program" >&2
    exit 77
fi

source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"
# shellcheck source=../../scripts/lib/xsession.sh
source "$xsession"
work=$(mktemp -d /tmp/padx42-deskcheck.XXXXXX)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do stop_pid "$p"; done
    padx42_stop_desktop
    rm -rf "$work"
}
trap cleanup EXIT
# Ends a process this test started, within 5 s.
stop_pid() {
    kill "$1" 2>/dev/null
    wait_until 5 bash -c '! kill -0 "$1" 2>/dev/null' _ "$1" || kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/out" ] && sed 's/^/  check: /' "$work/out" >&2
    exit 1
}

padx42_start_desktop || fail "Xvfb with a tray host"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus XDG_RUNTIME_DIR=$work

# run_check [VAR=VALUE...] -- [check options]: the check beneath the virtual pad; sets $rc.
run_check() {
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    env "${vars[@]}" PADX42_VPAD_SOCKET="$work/check.sock" \
        timeout 30 bash "$vpadrun" --lib "$preload" "$padx42" --check "$@" >"$work/out" 2>"$work/err"
    rc=$?
}
# field EXPRESSION: a value of the last JSON report, e.g. field 'd["pad"]["canOpen"]'
field() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($1)" "$work/out"; }
expect() { # DESCRIPTION STATUS [EXPRESSION EXPECTED]...
    local what=$1 status=$2 got
    shift 2
    [ "$rc" -eq "$status" ] || fail "$what: exit status $rc, expected $status"
    while [ $# -gt 0 ]; do
        got=$(field "$1") || fail "$what: no JSON report"
        [ "$got" = "$2" ] || fail "$what: $1 is '$got', expected '$2'"
        shift 2
    done
    echo "ok - $what"
}

run_check -- --json
expect "the pad, the port free, an XEmbed tray: signing can work" 0 'd["canSign"]' True \
    'd["pad"]["interface1"]' True 'd["pad"]["canOpen"]' True 'd["port"]["state"]' free \
    'd["tray"]["available"]' True 'd["tray"]["platform"]' xcb 'd["tray"]["icon"]' XEmbed \
    'len(d["problems"])' 0 'len(d["warnings"])' 0

run_check PADX42_VPAD_LAYOUT=none -- --json
expect "no pad" 1 'd["pad"]["attached"]' False 'len(d["problems"])' 1 \
    '"no pad with the ids" in d["problems"][0]["problem"]' True

run_check PADX42_VPAD_LAYOUT=no-if1 -- --json
expect "a device with the pad's ids but no HID interface 1" 1 'd["pad"]["attached"]' True \
    'd["pad"]["interface1"]' False 'd["pad"]["hidInterfaces"]' '[0]' 'len(d["problems"])' 1

run_check PADX42_VPAD_REFUSE_OPEN=1 -- --json
expect "a pad this user may not open" 1 'd["pad"]["canOpen"]' False \
    'd["pad"]["openError"]' LIBUSB_ERROR_ACCESS 'len(d["problems"])' 1 \
    '"may not open the pad" in d["problems"][0]["problem"]' True

# Another program on the port: named, with its pid.
python3 -c "
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $port)); s.listen(1); print('ready', flush=True); time.sleep(60)" \
    >"$work/holder" 2>&1 &
holder=$!
pids+=("$holder")
wait_until 5 grep -q ready "$work/holder" || fail "could not hold the port"
run_check -- --json
expect "port $port held by another program" 1 'd["port"]["state"]' other \
    'd["port"]["holders"][0]["pid"]' "$holder" 'd["port"]["holders"][0]["program"]' python3 \
    'len(d["problems"])' 1
run_check --
[ "$rc" -eq 1 ] && grep -q "^  problem: port $port is held by python3 (pid $holder" "$work/out" &&
    grep -q '^result: signing cannot work on this desk$' "$work/out" ||
    fail "the text report does not name the holder"
echo "ok - the text report names the holder"
stop_pid "$holder"

# This user's own service holds the port: that is how it should be.
: >"$work/service.log"
PADX42_VPAD_SOCKET="$work/service.sock" bash "$vpadrun" --lib "$preload" "$padx42" \
    2>"$work/service.log" &
service=$!
pids+=("$service")
wait_until 15 grep -q "Chatserver listening on port $port" "$work/service.log" ||
    fail "the service did not start: $(cat "$work/service.log")"
run_check -- --json
expect "port $port held by this user's padx42" 0 'd["port"]["state"]' padx42 \
    'd["port"]["holders"][0]["pid"]' "$service" 'd["canSign"]' True
stop_pid "$service"

# The tray host goes: the display stays, the tray does not. The X server lets go of the tray
# selection when its owner's connection closes, that is once trayer has ended.
for p in $PADX42_DESKTOP_PIDS; do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = trayer ] && stop_pid "$p"
done
run_check -- --json
expect "no system tray on the display: a warning, signing can work" 0 'd["canSign"]' True \
    'd["tray"]["available"]' False 'd["tray"]["icon"]' none 'd["tray"]["display"]' "$DISPLAY" \
    'len(d["problems"])' 0 'len(d["warnings"])' 1
run_check --
[ "$rc" -eq 0 ] && grep -q '^result: signing can work on this desk$' "$work/out" &&
    grep -q "^  warning: no system tray on xcb $DISPLAY" "$work/out" ||
    fail "the text report does not warn of the missing tray"
echo "ok - the text report warns of the missing tray and says signing can work"

# A Wayland session whose compositor cannot be reached: Qt falls back to xcb, and so does the
# check (trays.sh none checks a Wayland session that is there).
run_check XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=padx42-no-such-display -- --json
expect "a Wayland session without its compositor: xcb, as Qt falls back" 0 \
    'd["tray"]["platform"]' xcb 'd["tray"]["icon"]' none
exit 0
