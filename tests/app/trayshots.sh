# Sourced by trays.sh: the screenshots of the panel and what they show, and the item's Status.
# Uses trays.sh's $shots, $case_, $x11, run, bus_call, item_service, ok and fail.

# Red, green, blue of the icon's main colour, #1f4e79: where the host drew the icon, its pixels
# carry it (scaling blends only the edges). Prints "COUNT X0 Y0 X1 Y1" of such pixels in the
# strip at the top of the screen that holds the panel.
icon_pixels() {
    convert "$1" -crop 1024x40+0+0 +repage -depth 8 ppm:- | python3 -c '
import sys
data = sys.stdin.buffer.read()
parts = data.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
px = parts[4]
hits = [(i % w, i // w) for i in range(w * h)
        if abs(px[3*i] - 31) < 24 and abs(px[3*i+1] - 78) < 24 and abs(px[3*i+2] - 121) < 24]
if hits:
    xs = [x for x, _ in hits]; ys = [y for _, y in hits]
    print(len(hits), min(xs), min(ys), max(xs), max(ys))
else:
    print(0, 0, 0, 0, 0)'
}
screenshot() { # NAME
    if $x11; then
        import -window root "$shots/$case_-$1.png"
    else
        run grim -o HEADLESS-1 "$work/shot.png" && cp "$work/shot.png" "$shots/$case_-$1.png"
    fi || fail "screenshot $1 failed"
    echo "screenshot: $shots/$case_-$1.png"
}

# The item's Status property: Active, Passive or NeedsAttention.
item_status() {
    bus_call "$(item_service)" /StatusNotifierItem org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierItem Status 2>/dev/null | grep -o "'[A-Za-z]*'" | tr -d "'"
}
item_active() { [ "$(item_status)" = Active ]; }
# within SECONDS COMMAND...: polls the command until it succeeds, for SECONDS of wall time
# however long each try takes (a screenshot under load takes a while).
within() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}
# A screenshot that shows the icon's pixels in the panel, as one icon; the last one's figures
# are in $shot.
shot_shows_icon() {
    local count x0 y0 x1 y1
    screenshot icon >/dev/null
    read -r count x0 y0 x1 y1 < <(icon_pixels "$shots/$case_-icon.png")
    shot="$count pixels of its colour at ${x0},${y0}-${x1},${y1}"
    [ "$count" -ge 20 ] && [ $((x1 - x0)) -le 48 ] && [ $((y1 - y0)) -le 32 ]
}
shot_shows_no_icon() {
    local count
    screenshot gone >/dev/null
    read -r count _ < <(icon_pixels "$shots/$case_-gone.png")
    shot="$count pixels of its colour"
    [ "$count" -eq 0 ]
}
# The icon's pixels in the panel while it is there, none once it has gone. While Qt shows the
# balloon (1 s from the Activate of check_item), the item's Status is NeedsAttention and the host
# draws the attention icon in its place: the screenshot waits for Active. The host draws the
# icon a moment after a change, so screenshots are taken until they show what is checked.
check_shot() {
    within 10 item_active || fail "the item's Status is $(item_status), not Active, 10 s after the balloon"
    within 10 shot_shows_icon ||
        fail "no screenshot in 10 s shows the icon in the panel, as one icon (last: $shot)"
    echo "screenshot: $shots/$case_-icon.png"
    ok "the item is Active; the screenshot shows the icon in the panel ($shot)"
}
check_gone_from_shot() {
    within 10 shot_shows_no_icon ||
        fail "the icon's colour is still in the panel 10 s after the program ended ($shot)"
    echo "screenshot: $shots/$case_-gone.png"
    ok "the icon's pixels went with the program"
}
