#!/usr/bin/env bash
# The real program on the tray hosts signers use, each headless with a private session bus:
#   xfce   xfce4-panel (4.18, 4.20) under Xvfb, up before padx42, locale C.UTF-8: the icon
#          registers as a StatusNotifierItem; its tooltip; Activate sends the balloon to the
#          notification daemon (seen on the bus); the menu's entries over dbusmenu are the
#          program's own Chinese ones; 关于... opens About; once the item's Status is Active
#          again after the balloon, a screenshot shows the icon's pixels in the panel; the panel
#          restarts and the item registers again; 退出 ends the program with status 0.
#   sway   sway + waybar (wlroots headless), padx42 on Wayland as Qt picks it from
#          XDG_SESSION_TYPE, locale en_US.UTF-8, the bar started 2 s after the service: the item
#          registers, and the same checks with the English texts.
#   none   sway with no bar: no tray at all. The program says so once, signs on the virtual pad,
#          and `padx42 --check` exits 0 with a tray warning.
#   xembed no tray under Xvfb, then trayer, an XEmbed tray only: the icon docks there; then
#          xfce4-panel brings a StatusNotifierWatcher: the icon leaves trayer and registers as an
#          item.
# sway refuses root and the session bus wants a user with a passwd entry: the sway cases run
# everything as nobody. Run through tests/e2e/isolated.sh (port 12349, a private /tmp).
# Usage: trays.sh xfce|sway|none|xembed PADX42 VPAD_RUN PRELOAD VPADCTL PAGE STROKES SHOTS
set -uo pipefail

case_=$1 padx42=$2 vpadrun=$3 preload=$4 vpadctl=$5 page=$6 strokes=$7 shots=$8
port=12349
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common/wait.sh"
source "$here/../common/sni.sh"
source "$here/trayshots.sh"

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log; do [ -s "$f" ] && sed "s|^|  $(basename "$f"): |" "$f" | tail -n 30 >&2; done
    exit 1
}
ok() { echo "ok - $*"; }

tools=(dbus-daemon dbus-monitor gdbus python3 timeout setpriv convert)
case $case_ in
xfce) tools+=(Xvfb xfce4-panel xdotool xdpyinfo import) ;;
xembed) tools+=(Xvfb xfce4-panel xdotool xdpyinfo import trayer) ;;
sway | none) tools+=(sway waybar swaymsg grim) ;;
*) echo "usage: trays.sh xfce|sway|none|xembed ..." >&2; exit 2 ;;
esac
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
done
xfconfd=/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd
notifyd=/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd
if [ "$case_" = xfce ] || [ "$case_" = xembed ]; then
    [ -x "$xfconfd" ] && [ -x "$notifyd" ] || skip "xfconf and xfce4-notifyd are not installed"
elif [ "$case_" = sway ]; then
    command -v mako >/dev/null 2>&1 || skip "mako-notifier is not installed"
fi
python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', $port))" 2>/dev/null ||
    skip "port $port is in use by another program"

work=$(mktemp -d /tmp/padx42-trays.XXXXXX)
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/run" "$work/home" "$work/bin" "$shots" || fail "cannot create the work folders"
chmod 700 "$work/run"

# Everything of the desktop runs as one user: root on X, nobody for sway.
x11=false
[ "$case_" = xfce ] || [ "$case_" = xembed ] && x11=true
as_user=()
if ! $x11; then
    [ "$(id -u)" -eq 0 ] || skip "sway refuses root, and only root can run it as nobody here"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
    "${as_user[@]}" true 2>/dev/null || skip "cannot run as nobody here (a user namespace?)"
    chown -R 65534:65534 "$work"
fi
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_SESSION_TYPE XDG_CURRENT_DESKTOP SWAYSOCK
unset LANGUAGE LC_ALL LC_MESSAGES
# No accessibility bus: the GTK hosts would have it started on the session bus, for nothing.
export NO_AT_BRIDGE=1
run() { "${as_user[@]}" "$@"; }
# start NAME COMMAND...: in the background, its output in NAME.log; its pid is kept for the
# end. Not through run(): a function in the background would be a subshell, not the command.
start() {
    local name=$1
    shift
    "${as_user[@]}" "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
}
# The program runs from a copy the user owns: sign.png is written beside the executable. What
# else the user runs is copied beside it: the checkout may lie where nobody cannot reach (a home
# folder of mode 0700).
for f in "$padx42" "$vpadrun" "$preload" "$vpadctl" "$page" "$strokes"; do
    cp "$f" "$work/bin/" || fail "cannot copy $f"
done
chown -R --reference="$work" "$work/bin" || fail "cannot give the copies to the user"
app=$work/bin/$(basename "$padx42")
vpadrun=$work/bin/$(basename "$vpadrun") preload=$work/bin/$(basename "$preload")
vpadctl=$work/bin/$(basename "$vpadctl") page=$work/bin/$(basename "$page")
strokes=$work/bin/$(basename "$strokes")

# --- The session bus and the desktop -----------------------------------------------------------
start bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/run/bus"
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/bus
bus_call() { # DESTINATION PATH METHOD ARGS...
    local dest=$1 path=$2 method=$3
    shift 3
    run gdbus call --session -d "$dest" -o "$path" -m "$method" -- "$@"
}
on_bus() {
    bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "$1" \
        2>/dev/null | grep -q true
}
wait_until 5 on_bus org.freedesktop.DBus || fail "no session bus"

# Every Notify call on the bus, as the monitor prints it.
start notify-calls dbus-monitor --session \
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"

if $x11; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(tr -dc 0-9 <"$work/display")
    wait_until 10 xdpyinfo >/dev/null 2>&1 || fail "no X server on $DISPLAY"
    mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
    cat >"$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'EOF'
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array"><value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="size" type="uint" value="32"/>
      <property name="length" type="uint" value="100"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty"><property name="plugin-1" type="string" value="systray"/></property>
</channel>
EOF
    start xfconfd "$xfconfd"
    start notifyd "$notifyd"
    start_host() { start panel xfce4-panel --disable-wm-check; panel_pid=${pids[-1]}; }
    export LANG=C.UTF-8
    about_text=关于... exit_text=退出 balloon_text=欢迎使用此程序
    platform=xcb
else
    cat >"$work/sway.conf" <<EOF
output HEADLESS-1 resolution 1024x768
xwayland disable
EOF
    mkdir -p "$XDG_CONFIG_HOME/waybar"
    echo '{"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
           "tray": {"icon-size": 22, "spacing": 4}}' >"$XDG_CONFIG_HOME/waybar/config"
    echo '* { font-size: 12px; } window#waybar { background: #dddddd; }' \
        >"$XDG_CONFIG_HOME/waybar/style.css"
    chown -R 65534:65534 "$XDG_CONFIG_HOME"
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        start sway sway -c "$work/sway.conf"
    wait_until 10 bash -c 'ls "$1"/wayland-[0-9] >/dev/null 2>&1 && ls "$1"/sway-ipc.*.sock >/dev/null 2>&1' \
        _ "$XDG_RUNTIME_DIR" || fail "sway did not start"
    WAYLAND_DISPLAY=$(basename "$(ls "$XDG_RUNTIME_DIR"/wayland-[0-9] | head -n1)")
    SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -n1)
    export WAYLAND_DISPLAY SWAYSOCK XDG_SESSION_TYPE=wayland
    wait_until 10 run swaymsg -t get_outputs >/dev/null 2>&1 || fail "sway does not answer"
    [ "$case_" = sway ] && start notifyd mako
    start_host() { start bar waybar; panel_pid=${pids[-1]}; }
    export LANG=en_US.UTF-8
    about_text=About... exit_text=Exit balloon_text="Welcome to this program"
    platform=wayland
fi

watcher_items() {
    bus_call org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems 2>/dev/null
}
# The bus name of the program's item, once the watcher lists it: the one its pid owns.
item_service() {
    local pid
    pid=$(cat "$work/app.pid" 2>/dev/null) || return 1
    sni_item_of "$pid" "${as_user[@]}"
}
item_registered() { [ -n "$(item_service)" ]; }
since() { python3 -c 'import sys, time; print("%.2f s" % (time.time() - float(sys.argv[1])))' "$1"; }
app_alive() { kill -0 "$app_pid" 2>/dev/null; }
app_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
start_app() { # the program, plain or beneath the virtual pad ("vpad")
    # Not through run(): $! must be the program's pid (setpriv and vpad-run exec it).
    if [ "${1:-}" = vpad ]; then
        "${as_user[@]}" env PADX42_VPAD_SOCKET="$work/run/service.sock" \
            bash "$vpadrun" --lib "$preload" "$app" >"$work/app.log" 2>&1 &
    else
        "${as_user[@]}" "$app" >"$work/app.log" 2>&1 &
    fi
    app_pid=$!
    pids+=("$app_pid")
    echo "$app_pid" >"$work/app.pid"
    wait_until 15 grep -q "Chatserver listening on port $port" "$work/app.log" ||
        fail "the program did not start"
}

# The whole set of checks on a registered item.
check_item() {
    local svc tip layout ids about_id exit_id
    svc=$(item_service)
    tip=$(bus_call "$svc" /StatusNotifierItem org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierItem ToolTip)
    grep -q "'PADX 42'" <<<"$tip" || fail "the item's tooltip is not PADX 42: $tip"
    ok "the tooltip is PADX 42"

    # A click: the balloon goes to the notification daemon, with its title, text and time.
    bus_call "$svc" /StatusNotifierItem org.kde.StatusNotifierItem.Activate 0 0 >/dev/null ||
        fail "Activate failed"
    wait_until 5 grep -q "int32 1000" "$work/notify-calls.log" || fail "no Notify call after Activate"
    python3 - "$work/notify-calls.log" "$balloon_text" <<'EOF' || fail "the Notify call is not the balloon"
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
call = text[text.rindex("member=Notify"):]
strings = re.findall(r'^   string "(.*)"$', call, re.M)
ints = re.findall(r'^   int32 (-?\d+)$', call, re.M)
# app name, icon, summary, body; then the hints and the time
assert strings[2:4] == ["server-42", sys.argv[2]], strings
assert ints[-1] == "1000", ints
EOF
    ok "Activate: Notify with \"server-42\", \"$balloon_text\", 1000 ms"

    # The menu over dbusmenu: the two entries in order, a separator between them.
    layout=$(bus_call "$svc" /MenuBar com.canonical.dbusmenu.GetLayout 0 -1 '@as []') ||
        fail "GetLayout failed"
    ids=$(python3 - "$about_text" "$exit_text" "$layout" <<'EOF'
import re, sys
layout = sys.argv[3]
items = re.findall(r"<\((\d+), \{([^}]*)\}", layout)
entries = []
for ident, props in items:
    label = re.search(r"'label': <'([^']*)'>", props)
    separator = "'type': <'separator'>" in props
    entries.append((ident, "-" if separator else (label.group(1) if label else "")))
labels = [e[1] for e in entries if e[1]]
if labels != [sys.argv[1], "-", sys.argv[2]]:
    sys.exit("entries %r" % labels)
print(" ".join(e[0] for e in entries if e[1] in sys.argv[1:3]))
EOF
    ) || fail "the menu is not [$about_text, separator, $exit_text]: $layout"
    read -r about_id exit_id <<<"$ids"
    ok "the menu over dbusmenu: $about_text, a separator, $exit_text"
    menu_exit_id=$exit_id

    bus_call "$svc" /MenuBar com.canonical.dbusmenu.Event "$about_id" clicked '<0>' 0 \
        >/dev/null || fail "the menu event failed"
    if $x11; then
        wait_until 5 bash -c 'xdotool search --onlyvisible --name "^Form$" | grep -q .' ||
            fail "$about_text showed no window titled Form"
    else
        wait_until 5 bash -c '"$@" | grep -q "\"name\": \"Form\""' _ "${as_user[@]}" swaymsg -t get_tree ||
            fail "$about_text showed no window titled Form"
    fi
    ok "$about_text opens the About window"
    app_alive || fail "the program ended after $about_text"
}
# 退出 over dbusmenu: the program ends with status 0.
exit_by_menu() {
    local status
    bus_call "$(item_service)" /MenuBar com.canonical.dbusmenu.Event "$menu_exit_id" clicked \
        '<0>' 0 >/dev/null 2>&1
    wait_until 10 app_ended || fail "the program still runs 10 s after $exit_text"
    wait "$app_pid"
    status=$?
    [ "$status" -eq 0 ] || fail "the program ended with status $status after $exit_text"
    ok "$exit_text ends the program with status 0"
}
logged_as_item() {
    grep -q "^tray icon shown as StatusNotifierItem$" "$work/app.log" ||
        fail "the program does not say its icon is a StatusNotifierItem"
}
# --- The cases ------------------------------------------------------------------------------
case $case_ in
xfce)
    start_host
    wait_until 10 on_bus org.kde.StatusNotifierWatcher || fail "xfce4-panel offers no watcher"
    start_app
    wait_until 5 item_registered ||
        fail "the item did not register with the panel's watcher: $(watcher_items)"
    ok "panel first: the item registers"
    logged_as_item
    check_item
    check_shot

    # The panel restarts: the item registers with the new watcher.
    kill "$panel_pid"
    wait "$panel_pid" 2>/dev/null
    watcher_gone() { ! on_bus org.kde.StatusNotifierWatcher; }
    wait_until 5 watcher_gone || fail "the panel's watcher did not go"
    t0=$(date +%s.%N)
    start_host
    wait_until 10 item_registered || fail "after the panel restarted, the item did not register again"
    ok "the panel restarts: the item registers again, $(since "$t0") after the panel's start"
    exit_by_menu
    check_gone_from_shot
    ;;
sway)
    start_app
    grep -q "^no system tray on this desktop" "$work/app.log" ||
        fail "before the bar, the program does not say there is no tray"
    sleep 2
    t0=$(date +%s.%N)
    start_host
    wait_until 5 item_registered || fail "the bar came 2 s after the program: the item did not register"
    ok "the bar 2 s after the program: the item registers, $(since "$t0") after the bar's start"
    logged_as_item
    check_item
    check_shot
    exit_by_menu
    check_gone_from_shot
    ;;
xembed)
    start_app
    grep -q "^no system tray on this desktop" "$work/app.log" ||
        fail "before trayer, the program does not say there is no tray"
    start trayer trayer --edge top --align right --widthtype request --height 32 \
        --SetDockType true --transparent false --tint 0xdddddd
    # The program's visible windows: here, its XEmbed icon in trayer.
    icon_windows() { timeout 2 xdotool search --onlyvisible --class padx42 2>/dev/null | grep -c .; }
    icon_docked() { [ "$(icon_windows)" -ge 1 ]; }
    icon_undocked() { [ "$(icon_windows)" -eq 0 ]; }
    wait_until 10 icon_docked || fail "the icon did not dock in trayer"
    grep -q "^tray icon shown as XEmbed$" "$work/app.log" || fail "the program does not say XEmbed"
    ok "an XEmbed tray after the program: the icon docks there"
    t0=$(date +%s.%N)
    start_host
    wait_until 10 item_registered || fail "a watcher came after the XEmbed tray: no item registered"
    ok "the item registers $(since "$t0") after the panel's start"
    logged_as_item
    wait_until 5 icon_undocked || fail "the XEmbed icon stayed in trayer beside the item"
    ok "a watcher after the XEmbed tray: the icon leaves trayer and registers as an item"
    check_item
    exit_by_menu
    ;;
none)
    start_app vpad
    sleep 1
    [ "$(grep -c "no system tray" "$work/app.log")" -eq 1 ] ||
        fail "with no tray the program does not say so exactly once"
    ok "no tray: the program says so once and runs on"
    # A whole signing as a page does it.
    run "$page" --until TavoSignBase64 --save-image "$work/sign-page.png" --timeout 30 \
        TavoStartSign >"$work/page.log" 2>&1 &
    page_pid=$!
    pids+=("$page_pid")
    ctl() { run env PADX42_VPAD_SOCKET="$work/run/service.sock" timeout 30 "$vpadctl" --timeout 20 "$@"; }
    wait_until 10 bash -c '"$@" state 2>/dev/null | grep -q if1=claimed' _ \
        "${as_user[@]}" env PADX42_VPAD_SOCKET="$work/run/service.sock" "$vpadctl" ||
        fail "the page's TavoStartSign did not open the pad"
    # 500 reports a second: the pad holds 64 reports, 128 ms of them, for a reader that the
    # machine's load keeps from running (at 2000 a second, 32 ms, play failed on a busy machine).
    played=$(ctl play "$strokes" 500) && ctl button OK >/dev/null ||
        fail "the pad did not take the strokes: $played"
    wait "$page_pid" || fail "the page got no signature"
    size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' \
        "$work/sign-page.png") || fail "the page saved no image"
    [ "$size" = 800x420 ] || fail "the signature is $size, not 800x420"
    ok "no tray: a signing on the virtual pad gives the page an 800x420 signature"

    # DISPLAY too, as Xwayland sessions have it: the service is on Wayland, and so is the check.
    run env PADX42_VPAD_SOCKET="$work/run/check.sock" DISPLAY=:99 timeout 30 bash "$vpadrun" \
        --lib "$preload" "$app" --check --json >"$work/check.json" 2>"$work/check-err.log"
    rc=$?
    [ "$rc" -eq 0 ] || fail "--check with no tray exits $rc: $(cat "$work/check.json")"
    python3 - "$work/check.json" <<'EOF' || fail "--check with no tray: $(cat "$work/check.json")"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["canSign"] is True and d["problems"] == [], d["problems"]
assert d["tray"]["platform"] == "wayland", d["tray"]
assert d["tray"]["icon"] == "none" and d["tray"]["available"] is False, d["tray"]
assert len(d["warnings"]) == 1 and "tray" in d["warnings"][0]["warning"], d["warnings"]
EOF
    ok "--check with no tray: exit 0, platform wayland, icon none, one tray warning"
    ;;
esac
# A sanitizer build reports there; any report fails the test.
if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/app.log"; then
    fail "sanitizer report in the program's log"
fi
exit 0
