# A desktop for machines without one: Xvfb with a system tray host (trayer), so that the tray
# icon has somewhere to dock. Source this file, then call padx42_start_desktop; DISPLAY is set and
# the pids of what was started are in PADX42_DESKTOP_PIDS. padx42_stop_desktop ends them.
# The X server runs with -noreset: by default it resets when its last client leaves, and a
# client that connects during the reset (the next probe, the tray host) is refused.

PADX42_DESKTOP_PIDS=""

padx42_start_desktop() {
    local n=${PADX42_DISPLAY_NUMBER:-}
    local i
    if [ -n "$n" ]; then
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
        PADX42_DESKTOP_PIDS="$!"
    else
        # Xvfb takes the first free display itself and writes its number once it is ready: two
        # desktops started at the same time cannot end up on one display.
        local numberfile
        numberfile=$(mktemp /tmp/padx42-display.XXXXXX)
        Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$numberfile" \
            >/dev/null 2>&1 &
        PADX42_DESKTOP_PIDS="$!"
        for i in $(seq 1 100); do
            [ -s "$numberfile" ] && break
            sleep 0.1
        done
        n=$(tr -dc 0-9 <"$numberfile")
        rm -f "$numberfile"
        [ -n "$n" ] || { echo "Xvfb did not start" >&2; return 1; }
    fi
    export DISPLAY=":$n"
    for i in $(seq 1 100); do
        xdpyinfo >/dev/null 2>&1 && break
        sleep 0.1
    done
    xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on :$n" >&2; return 1; }
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent false --tint 0xdddddd >/dev/null 2>&1 &
    PADX42_DESKTOP_PIDS="$PADX42_DESKTOP_PIDS $!"
    # The tray host owns the selection _NET_SYSTEM_TRAY_S0 once it is ready. Each probe is
    # bounded: xdotool's search can hang on a window tree that changes beneath it.
    for i in $(seq 1 100); do
        timeout 2 xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1
        timeout 2 xdotool search --class trayer >/dev/null 2>&1 && break
        sleep 0.1
    done
    sleep 0.3
}

padx42_stop_desktop() {
    local pid
    for pid in $PADX42_DESKTOP_PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $PADX42_DESKTOP_PIDS; do wait "$pid" 2>/dev/null || true; done
    PADX42_DESKTOP_PIDS=""
}
