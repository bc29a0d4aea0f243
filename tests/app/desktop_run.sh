#!/usr/bin/env bash
# Runs one command on a desktop of its own: Xvfb with the trayer tray host, so that a Qt tray
# icon docks and shows balloons. Usage: desktop_run.sh XSESSION_SH COMMAND [ARGS...]
# Exits 77 when the X tools are missing; otherwise with the command's status.
set -uo pipefail

xsession=$1
shift
for tool in Xvfb trayer xdpyinfo xprop xdotool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)" >&2
        exit 77
    fi
done

# shellcheck source=../../scripts/lib/xsession.sh
source "$xsession"
runtime=$(mktemp -d /tmp/padx42-desktop-run.XXXXXX)
trap 'padx42_stop_desktop; rm -rf "$runtime"' EXIT
padx42_start_desktop || exit 1
xprop -root >/dev/null 2>&1 || { echo "no X server on $DISPLAY" >&2; exit 1; }

# The tray host is an XEmbed tray: give Qt a session bus that is not there, so that it never
# goes to a StatusNotifier host (and libdbus never tries to autolaunch one, which leaks).
unset WAYLAND_DISPLAY
export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/no-session-bus
export XDG_RUNTIME_DIR=$runtime QT_QPA_PLATFORM=xcb
timeout --kill-after=5 240 "$@"
