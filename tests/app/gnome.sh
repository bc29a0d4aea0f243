#!/usr/bin/env bash
# The real program on GNOME Shell 43 as Debian installs it, headless, with the AppIndicator
# extension installed but off (as it is for every user until enabled), on a private session bus
# and a private bus standing in for the system bus (GNOME Shell aborts without one):
#   wayland  GNOME Shell as a headless Wayland compositor, no Xwayland, DISPLAY naming no X
#            server: Debian's Qt takes Wayland, and --check finds it so before the service
#            starts; the service runs on the virtual pad with no tray;
#            --check asks it (platform wayland, no "cannot work"), says the extension is off and
#            gives the user's command; that command run: the icon registers with the extension's
#            watcher, with no restart, and --check says the extension is on.
#   x11      the same on GNOME Shell as the window manager of an X server (Xvfb), an X11
#            session: the service on xcb.
#   default  the Wayland desk with the administrator's dconf default of docs/admin.md (a keyfile
#            compiled into a database the profile names): the extension is on for a user who
#            never set enabled-extensions, and the icon registers.
# Run through tests/e2e/isolated.sh (port 12349, a private /tmp).
# Usage: gnome.sh wayland|x11|default PADX42 VPAD_RUN PRELOAD
set -uo pipefail

case_=$1 padx42=$2 vpadrun=$3 preload=$4
port=12349
uuid=ubuntu-appindicators@ubuntu.com
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common/wait.sh"
source "$here/../common/desktopwork.sh"
source "$here/../common/sni.sh"

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log; do [ -s "$f" ] && sed "s|^|  $(basename "$f"): |" "$f" | tail -n 30 >&2; done
    exit 1
}
ok() { echo "ok - $*"; }
since() { python3 -c 'import sys, time; print("%.2f s" % (time.time() - float(sys.argv[1])))' "$1"; }

case $case_ in wayland | x11 | default) ;; *) echo "usage: gnome.sh wayland|x11|default ..." >&2; exit 2 ;; esac
for tool in gnome-shell gnome-extensions gsettings dbus-daemon gdbus python3 timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
done
[ "$case_" = default ] && ! command -v dconf >/dev/null 2>&1 && skip "dconf-cli is not installed"
[ "$case_" = x11 ] && ! command -v Xvfb >/dev/null 2>&1 && skip "Xvfb is not installed"
[ -f "/usr/share/gnome-shell/extensions/$uuid/metadata.json" ] ||
    skip "gnome-shell-extension-appindicator is not installed"
desktop_work gnome "$port"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_SESSION_DESKTOP XDG_DATA_DIRS XDG_DATA_HOME DCONF_PROFILE
unset LANGUAGE LC_ALL LC_MESSAGES
export LANG=C.UTF-8 XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
# As in a GNOME Wayland session with Xwayland's variable set, but no X server behind it.
export DISPLAY=:99
platform=wayland

start() { # NAME COMMAND...: in the background, its output in NAME.log
    local name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
}
start system-bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/run/system"
start bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/run/bus"
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/run/system DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/bus
on_bus() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
wait_until 5 on_bus org.freedesktop.DBus || fail "no session bus"
wait_until 5 test -S "$work/run/system" || fail "no stand-in system bus"

if [ "$case_" = default ]; then
    # The administrator's default, as docs/admin.md writes it, in a database of the test's own:
    # the profile names it with file-db: where the guide's names /etc/dconf/db/local.
    mkdir -p "$work/local.d"
    printf '[org/gnome/shell]\nenabled-extensions=['"'"'%s'"'"']\n' "$uuid" \
        >"$work/local.d/00-padx42-appindicator"
    dconf compile "$work/local.db" "$work/local.d" || fail "dconf compile failed"
    printf 'user-db:user\nfile-db:%s\n' "$work/local.db" >"$work/profile"
    export DCONF_PROFILE=$work/profile
fi
[ "$(gsettings get org.gnome.shell enabled-extensions)" = "$([ "$case_" = default ] && echo "['$uuid']" || echo "@as []")" ] ||
    fail "enabled-extensions is $(gsettings get org.gnome.shell enabled-extensions) before the test"

if [ "$case_" = x11 ]; then
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
        >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
    export DISPLAY=:$(tr -dc 0-9 <"$work/display") XDG_SESSION_TYPE=x11
    platform=xcb
    start shell gnome-shell --x11 --replace
else
    start shell gnome-shell --headless --virtual-monitor 1024x768 --wayland --no-x11
    wait_until 30 test -S "$work/run/wayland-0" || fail "GNOME Shell made no Wayland socket"
    export WAYLAND_DISPLAY=wayland-0
fi
wait_until 30 on_bus org.gnome.Shell || fail "GNOME Shell is not on the bus"
extension_state() {
    gdbus call --session -d org.gnome.Shell -o /org/gnome/Shell \
        -m org.gnome.Shell.Extensions.GetExtensionInfo "$uuid" 2>/dev/null |
        grep -o "'state': <[0-9.]*>" | grep -o '[0-9.]*'
}
# Loaded (INITIALIZED, 6), or on (ENABLED, 1) with the default.
extension_known() { [ -n "$(extension_state)" ]; }
wait_until 30 extension_known || fail "GNOME Shell does not know the extension"

service_property() {
    gdbus call --session -d org.padx42.Service -o /org/padx42/Service \
        -m org.freedesktop.DBus.Properties.Get org.padx42.Service "$1" 2>/dev/null
}
item_registered() { sni_item_of "$app_pid" >/dev/null; }
icon_shown() {
    [ "$(service_property TrayKind)" = "(<'StatusNotifierItem'>,)" ] &&
        [ "$(service_property TrayShown)" = "(<true>,)" ] && item_registered
}
check() { # TEXT|JSON PYTHON-ASSERTIONS on d (the JSON) and text
    env PADX42_VPAD_SOCKET="$work/run/check.sock" timeout 60 bash "$vpadrun" --lib "$preload" \
        "$padx42" --check --json >"$work/check.json" 2>"$work/check-err.log"
    echo $? >"$work/check.rc"
    env PADX42_VPAD_SOCKET="$work/run/check.sock" timeout 60 bash "$vpadrun" --lib "$preload" \
        "$padx42" --check >"$work/check.txt" 2>>"$work/check-err.log"
    python3 - "$work/check.json" "$work/check.txt" "$(cat "$work/check.rc")" "$app_pid" "$1" <<'EOF' ||
import json, sys
d = json.load(open(sys.argv[1]))
text = open(sys.argv[2], encoding="utf-8").read()
rc, pid = int(sys.argv[3]), int(sys.argv[4])
exec(sys.argv[5])
EOF
        fail "--check: $(cat "$work/check.txt")"
}

if [ "$case_" != default ]; then
    # No service yet: the check's own look finds the same platform.
    app_pid=0
    check '
assert rc == 0 and d["canSign"] is True and d["problems"] == [], d["problems"]
assert d["source"] == "inspection" and d["service"] is None, d["source"]
assert d["tray"]["platform"] == "'"$platform"'" and d["tray"]["icon"] == "none", d["tray"]
assert d["gnomeTray"]["state"] == "off", d["gnomeTray"]'
    ok "--check with no service running: its own look, $platform, signing can work, the extension off"
fi
env PADX42_VPAD_SOCKET="$work/run/service.sock" bash "$vpadrun" --lib "$preload" "$padx42" \
    >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 15 grep -q "Chatserver listening on port $port" "$work/app.log" || fail "the program did not start"
wait_until 5 on_bus org.padx42.Service || fail "the program is not on the session bus"
[ "$(service_property Platform)" = "(<'$platform'>,)" ] ||
    fail "GNOME, $XDG_SESSION_TYPE: the program runs on $(service_property Platform), not $platform"
if [ "$platform" = wayland ]; then
    ok "GNOME on Wayland, DISPLAY naming no X server: the program runs on Wayland, as Debian's Qt picks it"
else
    ok "GNOME on X11: the program runs on xcb"
fi

if [ "$case_" != default ]; then
    grep -q "^no system tray on this desktop" "$work/app.log" ||
        fail "with the extension off, the program does not say there is no tray"
    check '
assert rc == 0 and d["canSign"] is True and d["problems"] == [], d["problems"]
assert d["source"] == "service" and d["service"]["pid"] == pid, d["service"]
assert d["tray"]["platform"] == "'"$platform"'" and d["tray"]["icon"] == "none", d["tray"]
assert d["gnomeTray"]["state"] == "off", d["gnomeTray"]
assert "enabled-extensions does not list it" in d["gnomeTray"]["detail"], d["gnomeTray"]
assert len(d["warnings"]) == 1, d["warnings"]
assert "/usr/bin/gnome-extensions enable ubuntu-appindicators@ubuntu.com" in d["warnings"][0]["fix"]
assert "display:           '"$platform ${WAYLAND_DISPLAY:-$DISPLAY}"'" in text, text
assert "GNOME tray:        no tray: the AppIndicator extension is installed, but off for this user" in text, text
assert "result: signing can work on this desk" in text, text'
    ok "--check: the service on $platform, the extension installed but off, and the command to enable it"

    # The check's own advice, as the signer would type it.
    advice=$(python3 -c 'import json, re, sys; print(re.search(r"/usr/bin/gnome-extensions enable \S+", json.load(open(sys.argv[1]))["warnings"][0]["fix"]).group(0))' \
        "$work/check.json") || fail "no command in the advice"
    t0=$(date +%s.%N)
    $advice || fail "$advice failed"
    wait_until 20 icon_shown || fail "after $advice the icon did not register with the extension's watcher (TrayKind $(service_property TrayKind), TrayShown $(service_property TrayShown), items: $(sni_items | tr "\n" " "))"
    ok "$advice: the icon registers with the extension's watcher $(since "$t0") later, the program not restarted"
else
    wait_until 20 icon_shown || fail "with the administrator's default, the icon did not register"
    ok "the administrator's dconf default: the extension is on for a new user, the icon registers"
fi
kill -0 "$app_pid" 2>/dev/null || fail "the program ended"
grep -q "^tray icon shown as StatusNotifierItem$" "$work/app.log" ||
    fail "the program does not say its icon is a StatusNotifierItem"
check '
assert rc == 0 and d["canSign"] is True, d["problems"]
assert d["gnomeTray"]["state"] == "on", d["gnomeTray"]
assert d["tray"]["icon"] == "StatusNotifierItem" and d["tray"]["shown"] is True, d["tray"]
assert d["warnings"] == [], d["warnings"]
assert "GNOME tray:        the AppIndicator extension is on" in text, text'
ok "--check: the extension on, the icon an item a host shows, no warning"

if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/app.log"; then
    fail "sanitizer report in the program's log"
fi
exit 0
