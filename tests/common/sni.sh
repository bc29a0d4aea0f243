# Shared by the tray tests: the StatusNotifierItem a process registered, found by its pid. Qt 5
# registers its item under a name of its own (org.kde.StatusNotifierItem-<pid>-<n>), Qt 6 under
# its connection's unique name (:1.42); a watcher lists either, alone or followed by the item's
# path (xfce4-panel, waybar: :1.42/StatusNotifierItem; GNOME's AppIndicator extension:
# :1.42@/StatusNotifierItem). The bus tells whose connection owns a name
# (GetConnectionUnixProcessID).
#   sni_item_of PID [COMMAND-PREFIX...]   prints the bus name of PID's item, or fails; the prefix
#                                         runs gdbus as the bus's user (setpriv ...)

# The items the watcher lists, one bus name a line.
sni_items() {
    "$@" gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
        -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
        RegisteredStatusNotifierItems 2>/dev/null | grep -o "'[^']*'" | tr -d "'" | sed 's|@\?/.*||'
}

# The pid of the process whose connection owns a bus name.
sni_owner_pid() { # NAME [COMMAND-PREFIX...]
    local name=$1
    shift
    "$@" gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null |
        sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}

sni_item_of() { # PID [COMMAND-PREFIX...]
    local pid=$1 name
    shift
    [ -n "$pid" ] || return 1
    for name in $(sni_items "$@"); do
        if [ "$(sni_owner_pid "$name" "$@")" = "$pid" ]; then
            echo "$name"
            return 0
        fi
    done
    return 1
}
