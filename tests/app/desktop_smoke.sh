#!/usr/bin/env bash
# The real program on a desktop of its own (Xvfb + trayer), driven as a person would with the
# mouse: the icon docks, a left click shows the balloon, a right click the menu, "关于..." the
# About window, "退出" ends the program with status 0. Then, with port 12349 held by another
# program, it starts all the same, docks, shows nothing, says why in its log, and listens once
# the other program has gone.
# Usage: desktop_smoke.sh PADX42 XSESSION_SH SCREENSHOT_DIR
set -uo pipefail

padx42=$1
xsession=$2
shots=$3
probe=${4:-}
port=12349

for tool in Xvfb trayer xdpyinfo xprop xdotool xwininfo xev python3 timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/setup installs the X tools)" >&2
        exit 77
    fi
done
if [ ! -x /usr/bin/import ]; then
    echo "SKIP: ImageMagick's /usr/bin/import is not installed" >&2
    exit 77
fi

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"

# shellcheck source=../../scripts/lib/xsession.sh
source "$xsession"
work=$(mktemp -d /tmp/padx42-smoke.XXXXXX)
app_pid=""
holder_pid=""
page_pid=""
maps_pid=""
cleanup() {
    [ -n "$maps_pid" ] && kill "$maps_pid" 2>/dev/null && wait "$maps_pid" 2>/dev/null
    [ -n "$page_pid" ] && kill "$page_pid" 2>/dev/null && wait "$page_pid" 2>/dev/null
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
    [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null && wait "$holder_pid" 2>/dev/null
    padx42_stop_desktop
    rm -rf "$work"
}
trap cleanup EXIT

# Holds the port the way the server would (every address, IPv6 and IPv4) until killed.
# SO_REUSEADDR, as Qt sets it: the connections of the first run may still linger in TIME_WAIT,
# which does not stop a listener with it, while a second listener is refused all the same.
holder_py='
import socket, sys, time
try:
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", int(sys.argv[1])))
except OSError:
    s = socket.socket(socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen(8)
print("ready", flush=True)
if len(sys.argv) < 3:
    time.sleep(120)
'
# The same holder, let go at once, tells whether the port is free now.
if ! python3 -c "$holder_py" "$port" probe >/dev/null 2>&1; then
    echo "SKIP: port $port is in use by another program" >&2
    exit 77
fi

mkdir -p "$shots" || fail "cannot create $shots"
padx42_start_desktop || fail "no desktop"
# The tray host is an XEmbed tray: give Qt a session bus that is not there, so that it never
# goes to a StatusNotifier host (and libdbus never tries to autolaunch one, which leaks).
unset WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
export XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=xcb

screenshot() {
    /usr/bin/import -window root "$shots/$1.png" || fail "screenshot $1 failed"
    echo "screenshot: $shots/$1.png"
}
visible_windows() { xdotool search --onlyvisible --class padx42 2>/dev/null; }
count_visible() { visible_windows | wc -l; }
# x y width height of a window, absolute.
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print x, y, w, h}'
}
# The program's window that trayer has embedded: a visible padx42 window with trayer above it.
docked_icon() {
    local w a parent
    for w in $(visible_windows); do
        a=$w
        for _ in 1 2 3 4 5 6; do
            parent=$(xwininfo -children -id "$a" | awk '/Parent window id:/ {print $4}')
            [ -z "$parent" ] || [ "$parent" = "0x0" ] && break
            if xprop -id "$parent" WM_CLASS 2>/dev/null | grep -q '"trayer"'; then
                echo "$w"
                return 0
            fi
            a=$parent
        done
    done
    return 1
}
icon_docked() { docked_icon >/dev/null; }
alive() { kill -0 "$app_pid" 2>/dev/null; }
windows_back_to() { [ "$(count_visible)" -eq "$1" ]; }
# A visible window that was not there before, given the ids before.
new_window() {
    local w
    for w in $(visible_windows); do
        grep -qx "$w" <<<"$1" || { echo "$w"; return 0; }
    done
    return 1
}
about_window() { xdotool search --onlyvisible --name '^Form$' 2>/dev/null | head -n1; }
about_shown() { [ -n "$(about_window)" ]; }
ended() { ! kill -0 "$app_pid" 2>/dev/null; }
# A sanitizer build reports there; any report fails the test.
check_sanitizers() {
    if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$1"; then
        fail "sanitizer report in $1: $(cat "$1")"
    fi
}
# The top-level windows the X server maps, as xev hears them from the root window. Qt counts the
# balloon's second from when the program shows it, and on a loaded machine its window can reach
# the server only as that second ends, to be unmapped a few milliseconds later: between two looks
# at the visible windows. A map the server reported stays in the record. Only this desktop's tray
# host and the program make windows here.
watch_maps() {
    : >"$work/maps"
    xev -root -event substructure -event property >"$work/maps" 2>&1 &
    maps_pid=$!
    wait_until 5 maps_heard || fail "xev reports nothing of the root window: $(cat "$work/maps")"
}
# xev listens once it reports a property set on the root window after it started.
maps_heard() {
    xprop -root -f PADX42_SMOKE_WATCH 8s -set PADX42_SMOKE_WATCH ready
    grep -q PADX42_SMOKE_WATCH "$work/maps"
}
unwatch_maps() {
    kill "$maps_pid" 2>/dev/null
    wait "$maps_pid" 2>/dev/null
    maps_pid=""
}
# A window mapped since watch_maps that was not visible before, given the ids before.
new_mapped_window() {
    local hex w
    for hex in $(grep -A1 '^MapNotify event' "$work/maps" |
        sed -n 's/^ *event 0x[0-9a-fA-F]*, window \(0x[0-9a-fA-F]*\),.*/\1/p'); do
        w=$(printf '%d' "$hex")
        grep -qx "$w" <<<"$1" || { echo "$w"; return 0; }
    done
    return 1
}
# click_at X Y BUTTON. `mousemove --sync` waits for the pointer to move, so it is left out when
# the pointer is there already.
click_at() {
    local at
    at=$(xdotool getmouselocation --shell | grep -E '^[XY]=' | tr '\n' ' ')
    if [ "$at" != "X=$1 Y=$2 " ]; then
        timeout 5 xdotool mousemove --sync "$1" "$2" || fail "could not move the pointer to $1,$2"
    fi
    xdotool click "$3"
}
# Off the icon at once after a click on it: resting there would bring up its tooltip, one more
# window, ten seconds long.
click_icon() {
    click_at "$cx" "$cy" "$1"
    xdotool mousemove 512 700
}

# --- The program on a free port --------------------------------------------------------------
: >"$work/padx42.log"
"$padx42" 2>"$work/padx42.log" &
app_pid=$!
wait_until 10 grep -q "Chatserver listening on port $port" "$work/padx42.log" ||
    fail "no 'Chatserver listening on port $port' line: $(cat "$work/padx42.log")"
wait_until 10 icon_docked || fail "the tray icon did not dock under trayer"
icon=$(docked_icon)
read -r ix iy iw ih < <(geometry "$icon")
echo "icon $icon docked at ${ix},${iy} ${iw}x${ih}"
[ "$iw" -gt 0 ] && [ "$ih" -gt 0 ] || fail "the docked icon has no size"
cx=$((ix + iw / 2))
cy=$((iy + ih / 2))
[ "$(count_visible)" -eq 1 ] || fail "more than the icon is visible at start: $(visible_windows)"
screenshot docked

# A left click shows the balloon, which goes by itself.
before=$(visible_windows)
watch_maps
click_icon 1
wait_until 5 new_mapped_window "$before" >/dev/null ||
    fail "a left click on the icon showed no balloon"
balloon=$(new_mapped_window "$before")
unwatch_maps
if xwininfo -id "$balloon" >/dev/null 2>&1; then
    echo "balloon window $balloon at $(geometry "$balloon")"
else
    echo "balloon window $balloon, gone again already"
fi
screenshot balloon
wait_until 10 windows_back_to 1 || fail "the balloon did not go away by itself"

# A right click opens the menu: one popup tall enough for two entries and a separator.
open_menu() {
    local before
    before=$(visible_windows)
    click_icon 3
    wait_until 5 new_window "$before" >/dev/null || fail "a right click on the icon opened no menu"
    menu=$(new_window "$before")
    read -r mx my mw mh < <(geometry "$menu")
    echo "menu $menu at ${mx},${my} ${mw}x${mh}"
    [ "$mh" -ge 40 ] && [ "$mw" -ge 40 ] ||
        fail "the menu is too small for its entries: ${mw}x${mh}"
}
open_menu
screenshot menu

# The first entry, "关于...", sits in the top fifth; "退出", the last, in the bottom fifth.
click_at $((mx + mw / 2)) $((my + mh / 5)) 1
wait_until 5 about_shown || fail "choosing 关于... showed no window titled Form"
about=$(about_window)
read -r ax ay aw ah < <(geometry "$about")
echo "About window $about at ${ax},${ay} ${aw}x${ah}"
[ "$aw" -eq 400 ] && [ "$ah" -eq 100 ] || fail "the About window is ${aw}x${ah}, not 400x100"
screenshot about
alive || fail "the program ended after 关于..."

# A page stays connected through the exit.
if [ -n "$probe" ]; then
    : >"$work/page.out"
    "$probe" "ws://127.0.0.1:$port/" --timeout 30000 >"$work/page.out" 2>&1 &
    page_pid=$!
    wait_until 10 grep -q '^connected$' "$work/page.out" || fail "the page did not connect"
    wait_until 5 grep -q '^ web  login$' "$work/padx42.log" || fail "the page did not log in"
else
    echo "note: no WebSocket probe given; 退出 is tried without a page connected" >&2
fi
open_menu
click_at $((mx + mw / 2)) $((my + mh * 4 / 5)) 1
wait_until 10 ended || fail "the program still runs 10 s after 退出"
if [ -n "$page_pid" ]; then
    wait_until 10 grep -q '^closed by=server ' "$work/page.out" ||
        fail "the page saw no end of its connection: $(cat "$work/page.out")"
    wait "$page_pid"
    page_pid=""
    echo "the connected page saw: $(tr '\n' ' ' <"$work/page.out")"
fi
wait "$app_pid"
status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with status $status after 退出"
check_sanitizers "$work/padx42.log"
echo "退出 ended the program with status 0"

# --- The same with the port taken ------------------------------------------------------------
: >"$work/holder.out"
python3 -c "$holder_py" "$port" >"$work/holder.out" 2>&1 &
holder_pid=$!
wait_until 5 grep -q ready "$work/holder.out" ||
    fail "could not hold port $port: $(cat "$work/holder.out")"

: >"$work/padx42-taken.log"
"$padx42" 2>"$work/padx42-taken.log" &
app_pid=$!
wait_until 10 icon_docked || fail "with the port taken, the tray icon did not dock"
sleep 2
alive || fail "with the port taken, the program ended: $(cat "$work/padx42-taken.log")"
icon_docked || fail "with the port taken, the icon left the tray"
if grep -q "Chatserver listening" "$work/padx42-taken.log"; then
    fail "with the port taken, the program claims to listen"
fi
grep -q "^Chatserver cannot listen on port $port address \"127.0.0.1\" error \"" \
    "$work/padx42-taken.log" || fail "with the port taken, no line says why: $(cat "$work/padx42-taken.log")"
[ "$(count_visible)" -eq 1 ] || fail "with the port taken, a window appeared: $(visible_windows)"
screenshot port-taken
echo "with port $port taken the program runs on, docked, and says why in its log"

# The other program goes: this one takes the port over and serves pages.
kill "$holder_pid" 2>/dev/null
wait "$holder_pid" 2>/dev/null
holder_pid=""
wait_until 10 grep -q "Chatserver listening on port $port" "$work/padx42-taken.log" ||
    fail "the port came free, but the program did not take it over"
if [ -n "$probe" ]; then
    out=$("$probe" "ws://127.0.0.1:$port/" --hold 200 --timeout 5000)
    grep -q '^connected$' <<<"$out" || fail "after taking the port over, no page can connect: $out"
fi
check_sanitizers "$work/padx42-taken.log"
echo "once the port is free, the program listens on it"
exit 0
