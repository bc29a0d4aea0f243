#!/usr/bin/env bash
# Runs a command on a desktop of its own (Xvfb with a tray host), then ends the desktop.
# Exits 77 when Xvfb or xdotool is missing.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in Xvfb xdotool xdpyinfo trayer; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup)"; exit 77; }
done
source "$here/../../../scripts/lib/xsession.sh"
padx42_start_desktop || exit 1
trap padx42_stop_desktop EXIT
timeout 90 "$@"
