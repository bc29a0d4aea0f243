# Shared by the desktop tests: a work folder of their own with a private runtime folder and home,
# the processes they start (append each pid to $pids), and a clean-up that stops them, last
# started first, and removes the folder however the test ends. Needs skip and fail defined.
#   desktop_work NAME PORT   skips when PORT is held; sets $work, $pids, HOME, XDG_RUNTIME_DIR,
#                            XDG_CONFIG_HOME
desktop_work() {
    local name=$1 port=$2
    python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', $port))" 2>/dev/null ||
        skip "port $port is in use by another program"
    work=$(mktemp -d "/tmp/padx42-$name.XXXXXX")
    pids=()
    trap desktop_cleanup EXIT
    mkdir -p "$work/run" "$work/home" && chmod 700 "$work/run" ||
        fail "cannot create the work folders"
    export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
    export NO_AT_BRIDGE=1
}

desktop_cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
