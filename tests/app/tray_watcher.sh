#!/usr/bin/env bash
# The real program under Xvfb beside trayer (an XEmbed tray) and a StatusNotifierWatcher the test
# starts and stops (tests/app/snwatcher_standin.cpp), on a private session bus, as on Cinnamon
# (whose watcher is a process of its own) and KDE (whose watcher stays with plasmashell gone):
#   - the watcher there: the icon is an item; org.padx42.Service says so, and --check asks it;
#   - the watcher goes: the icon docks in trayer, the service says XEmbed (PropertiesChanged);
#   - the watcher comes back: the icon leaves trayer and registers as an item again;
#   - a watcher without a host: an item that no host shows, and --check warns; the host comes:
#     shown. Qt 6 makes an item only where a host is registered: there the icon stays docked in
#     trayer until the host comes, and then registers as an item;
#   - the service gone: --check falls back to its own look at the desk.
# Run through tests/e2e/isolated.sh (port 12349, a private /tmp).
# Usage: tray_watcher.sh PADX42 WATCHER_STANDIN QT_MAJOR
set -uo pipefail

padx42=$1 standin=$2 qt=${3:-5}
port=12349
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../common/wait.sh"
source "$here/../common/desktopwork.sh"

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.log; do [ -s "$f" ] && sed "s|^|  $(basename "$f"): |" "$f" | tail -n 30 >&2; done
    exit 1
}
ok() { echo "ok - $*"; }

for tool in dbus-daemon dbus-monitor gdbus python3 Xvfb xdpyinfo xdotool trayer; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/setup installs it)"
done
desktop_work watcher "$port"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP
export LANG=C.UTF-8

dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/run/bus" >"$work/bus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/run/bus
on_bus() {
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}
wait_until 5 on_bus org.freedesktop.DBus || fail "no session bus"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
wait_until 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(tr -dc 0-9 <"$work/display")
wait_until 10 xdpyinfo >/dev/null 2>&1 || fail "no X server on $DISPLAY"
trayer --edge top --align right --widthtype request --height 32 --SetDockType true >"$work/trayer.log" 2>&1 &
pids+=($!)

# The watcher, fed from a pipe the test holds; it ends when the pipe closes or it is killed.
start_watcher() { # [--no-host]
    rm -f "$work/watcher.in"
    mkfifo "$work/watcher.in"
    "$standin" "$@" <"$work/watcher.in" >"$work/watcher.log" 2>&1 &
    watcher_pid=$!
    pids+=("$watcher_pid")
    exec {watcher_fd}>"$work/watcher.in"
    wait_until 5 grep -q '^ready$' "$work/watcher.log" || fail "the stand-in watcher did not start"
}
stop_watcher() {
    kill "$watcher_pid"
    wait "$watcher_pid" 2>/dev/null
    exec {watcher_fd}>&-
    wait_until 5 gone_from_bus org.kde.StatusNotifierWatcher || fail "the watcher's name stayed on the bus"
}
gone_from_bus() { ! on_bus "$1"; }
# The program's property on the bus, as gdbus prints it: <'XEmbed'>, <true>, ...
service_property() {
    gdbus call --session -d org.padx42.Service -o /org/padx42/Service \
        -m org.freedesktop.DBus.Properties.Get org.padx42.Service "$1" 2>/dev/null
}
tray_is() { # KIND SHOWN
    [ "$(service_property TrayKind)" = "(<'$1'>,)" ] && [ "$(service_property TrayShown)" = "(<$2>,)" ]
}
icon_windows() { timeout 2 xdotool search --onlyvisible --class padx42 2>/dev/null | grep -c .; }
icon_docked() { [ "$(icon_windows)" -ge 1 ]; }
icon_undocked() { [ "$(icon_windows)" -eq 0 ]; }
registered() { grep -q "^item [^ ]* pid $app_pid$" "$work/watcher.log"; }
check_json() { # PYTHON-ASSERTIONS: --check --json of this desk, as d
    "$padx42" --check --json >"$work/check.json" 2>"$work/check-err.log"
    python3 - "$work/check.json" "$app_pid" "$1" <<'EOF' || fail "--check: $(cat "$work/check.json")"
import json, sys
d = json.load(open(sys.argv[1]))
pid = int(sys.argv[2])
exec(sys.argv[3])
EOF
}

# Every change the program's object signals, from before it starts.
dbus-monitor --session "type='signal',path='/org/padx42/Service',member='PropertiesChanged'" \
    >"$work/changes.log" 2>&1 &
pids+=($!)

# --- the watcher there first: an item ----------------------------------------------------------
start_watcher
"$padx42" >"$work/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_until 15 grep -q "Chatserver listening on port $port" "$work/app.log" || fail "the program did not start"
wait_until 10 registered || fail "the item did not register with the watcher"
wait_until 5 tray_is StatusNotifierItem true || fail "the service does not say it shows an item: $(service_property TrayKind)"
ok "the watcher there: an item, and org.padx42.Service says StatusNotifierItem, shown"

"$padx42" --check >"$work/check.txt" 2>"$work/check-err.log"
grep -q "^service:           your padx42 (pid $app_pid) answered on the session bus (org.padx42.Service)" \
    "$work/check.txt" || fail "--check does not say the service answered: $(cat "$work/check.txt")"
check_json '
assert d["source"] == "service", d["source"]
s = d["service"]
assert s["pid"] == pid and s["platform"] == "xcb" and s["trayKind"] == "StatusNotifierItem", s
assert s["trayShown"] is True and s["padOpen"] is False and s["pageActive"] is False, s
assert d["tray"]["icon"] == "StatusNotifierItem" and d["tray"]["platform"] == "xcb", d["tray"]
assert d["port"]["state"] == "padx42", d["port"]
for key in ("version", "pad", "port", "tray", "config", "session", "problems", "warnings",
            "canSign", "log", "originPolicy", "browserPolicies"):
    assert key in d, key
assert d["warnings"] == [], d["warnings"]'
ok "--check asks the service: source service, its pid, platform xcb, the item"

# --- the watcher goes: back to the XEmbed tray -------------------------------------------------
t0=$(date +%s.%N)
stop_watcher
wait_until 10 icon_docked || fail "the watcher went: the icon did not dock in trayer"
wait_until 5 tray_is XEmbed true || fail "the watcher went: the service says $(service_property TrayKind)"
[ "$(grep -c '^tray icon shown as XEmbed$' "$work/app.log")" -eq 1 ] ||
    fail "the program does not say its icon is XEmbed now"
ok "the watcher goes: the icon docks in trayer within $(python3 -c "import time; print('%.2f s' % (time.time() - $t0))")"
wait_until 5 grep -q 'string "XEmbed"' "$work/changes.log" ||
    fail "no PropertiesChanged with TrayKind XEmbed"
ok "org.padx42.Service sends PropertiesChanged with TrayKind XEmbed"
check_json '
assert d["source"] == "service" and d["tray"]["icon"] == "XEmbed", d["tray"]
assert d["tray"]["shown"] is True and d["warnings"] == [], d'
ok "--check: XEmbed, as the service shows it"

# --- the watcher comes back: an item again -----------------------------------------------------
: >"$work/watcher.log"
start_watcher
wait_until 10 registered || fail "the watcher came back: the item did not register"
wait_until 5 icon_undocked || fail "the watcher came back: the icon stayed in trayer"
wait_until 5 tray_is StatusNotifierItem true || fail "the service says $(service_property TrayKind)"
ok "the watcher comes back: the icon leaves trayer and registers as an item"

# --- a watcher with no host: an item nobody shows, then the host ---------------------------------
stop_watcher
wait_until 10 icon_docked || fail "the watcher went again: the icon did not dock"
start_watcher --no-host
if [ "$qt" -ge 6 ]; then
    sleep 1
    icon_docked && tray_is XEmbed true ||
        fail "Qt $qt, a watcher without a host: not docked in trayer as XEmbed: $(service_property TrayKind) $(service_property TrayShown)"
    ! registered || fail "Qt $qt, a watcher without a host: an item registered, which no host shows"
    ok "Qt $qt, a watcher without a host: the icon stays docked in trayer, no item"
    echo "host 1" >&"$watcher_fd"
    wait_until 10 registered || fail "Qt $qt: the host came, the item did not register"
    wait_until 5 icon_undocked || fail "Qt $qt: the host came, the icon stayed in trayer"
    wait_until 5 tray_is StatusNotifierItem true || fail "the host came: the service says $(service_property TrayKind)"
    ok "Qt $qt, the host registers: the icon leaves trayer and registers as an item, shown"
else
    wait_until 10 registered || fail "a watcher without a host: the item did not register"
    wait_until 5 tray_is StatusNotifierItem false ||
        fail "a watcher without a host: the service says $(service_property TrayKind) $(service_property TrayShown)"
    check_json '
assert d["tray"]["icon"] == "StatusNotifierItem" and d["tray"]["shown"] is False, d["tray"]
assert len(d["warnings"]) == 1 and "no panel shows it" in d["warnings"][0]["warning"], d["warnings"]
assert not any("tray" in p["problem"] or "panel" in p["problem"] for p in d["problems"]), d["problems"]'
    ok "a watcher without a host: an item that no host shows, and --check warns"
    echo "host 1" >&"$watcher_fd"
    wait_until 5 tray_is StatusNotifierItem true || fail "the host came: the service still says not shown"
    ok "the host registers: the service says the item is shown"
fi

# --- no service: --check looks for itself ------------------------------------------------------
kill "$app_pid"
wait "$app_pid" 2>/dev/null
wait_until 5 gone_from_bus org.padx42.Service || fail "the service's name stayed"
check_json '
assert d["source"] == "inspection" and d["service"] is None, d
assert d["tray"]["icon"] == "StatusNotifierItem" and d["tray"]["shown"] is True, d["tray"]'
ok "no service: --check falls back to its own look (source inspection)"

if grep -E -q 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/app.log"; then
    fail "sanitizer report in the program's log"
fi
exit 0
