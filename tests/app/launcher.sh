#!/usr/bin/env bash
# The launcher (packaging/padx42-launcher) without root: installed into a prefix of its own
# beside a stand-in service, and run as an unprivileged user (nobody, when the suite runs as
# root) with a home of its own. It checks what the launcher does for the user: the private
# directory it refuses, the copy it keeps, one service per user, and the log file capped at
# 1 MiB. What needs root (another user's directory, the installed package, two users) is the
# package test's. Each check prints "ok - ..." or "FAIL - ..."; the exit code is the number of
# failures. Usage: launcher.sh LAUNCHER
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"
launcher=${1:?usage: launcher.sh LAUNCHER}


work=$(mktemp -d /tmp/padx42-launcher.XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

# As the user: nobody where the suite runs as root, else the user running it.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
mine() { "${as_user[@]}" "$@"; }

# The prefix: <prefix>/bin/padx42 (the launcher) and <prefix>/lib/padx42/padx42 (the service).
# The stand-in notes its path, pid and arguments in $STANDIN_RECORD, prints as many numbered
# lines as $STANDIN_LINES says, then stays until $STANDIN_STOP exists; --check and --version
# answer at once.
prefix=$work/prefix
mkdir -p "$prefix/bin" "$prefix/lib/padx42"
cp "$launcher" "$prefix/bin/padx42"
chmod 0755 "$prefix/bin/padx42"
service=$prefix/lib/padx42/padx42
cat >"$service" <<'EOF'
#!/bin/bash
case ${1:-} in
--version) echo "padx42 stand-in"; exit 0 ;;
--browser-policy) echo "policy: $*"; exit 0 ;;
--check) echo "checked: $*"; exit 3 ;;
esac
[ -n "${STANDIN_RECORD:-}" ] && echo "$0 $$ $*" >>"$STANDIN_RECORD"
[ -n "${STANDIN_LINES:-}" ] && seq -f 'stand-in line %07.0f, long enough to fill a mebibyte in a few thousand lines' 1 "$STANDIN_LINES"
while [ -n "${STANDIN_STOP:-}" ] && [ ! -e "$STANDIN_STOP" ]; do sleep 0.05; done
EOF
chmod 0755 "$service"
home=$work/home
mkdir -m 0755 "$home"
chown -R 65534:65534 "$home" 2>/dev/null || [ "$(id -u)" -ne 0 ]
dir=$home/.local/lib/padx42
out=$work/out

# launch [VAR=VALUE...] -- ARGS...: the launcher as the user, with a login-like environment and
# no terminal; its output goes to $out and its exit status to $rc.
launch() {
    local vars=()
    while [ "$1" != -- ]; do vars+=("$1"); shift; done
    shift
    mine env -i HOME="$home" PATH=/usr/bin:/bin "${vars[@]}" \
        timeout 20 "$prefix/bin/padx42" "$@" >"$out" 2>&1 </dev/null
    rc=$?
}
said() { grep -q -- "$1" "$out"; }
# expect RC TEXT WHAT: the last launch exited with RC and said TEXT.
expect() {
    if [ "$rc" -eq "$1" ] && said "$2"; then ok "$3"; else fail "$3: exit $rc, $(cat "$out")"; fi
}
at_most_mib() { [ -n "$1" ] && [ "$1" -le 1048576 ]; }
# refused TEXT WHAT: the last launch failed, said TEXT and made no copy.
refused() {
    if [ "$rc" -ne 0 ] && said "$1" && [ ! -e "$dir/padx42" ]; then
        ok "$2: refused ($(tail -n1 "$out"))"
    else
        fail "$2: exit $rc, $(cat "$out")"
    fi
}

echo "== what needs no private directory"
launch -- --help
check "--help names --check and --virtual-pad" bash -c 'grep -q -- --check "$1" && grep -q -- --virtual-pad "$1"' _ "$out"
launch -- --version
check "--version is the service's own" test "$rc:$(cat "$out")" = "0:padx42 stand-in"
launch -- --check --json
check "--check runs the service's check and keeps its exit status" test "$rc:$(cat "$out")" = "3:checked: --check --json"
check "... and makes no private directory" test ! -e "$home/.local/lib/padx42"
# --config FILE reaches the service whatever it is asked, in either spelling and either place.
config_cases=(
    "--config /srv/dev.conf --check|3:checked: --check --config /srv/dev.conf"
    "--check --config=/srv/dev.conf --json|3:checked: --check --config=/srv/dev.conf --json"
    "--browser-policy --config /srv/dev.conf|0:policy: --browser-policy --config /srv/dev.conf"
    "--config /srv/dev.conf --browser-policy|0:policy: --browser-policy --config /srv/dev.conf"
)
for c in "${config_cases[@]}"; do
    read -r -a given <<<"${c%%|*}"
    launch -- "${given[@]}"
    check "padx42 ${c%%|*} hands --config on" test "$rc:$(cat "$out")" = "${c#*|}"
done
launch -- --check --config
expect 1 "--config needs a file: --config FILE" "--config without a file is refused"
launch -- --virtual-pad
expect 1 "install it with: /usr/bin/sudo /usr/bin/apt-get install padx42-virtualpad" \
    "--virtual-pad without the virtual pad says which package to install"

echo "== a private directory it cannot trust"
launch HOME= --
refused "HOME is not set" "HOME unset"
launch HOME=home --
refused "is not an absolute path" "HOME relative"
mine mkdir -p "$home/.local/lib" "$home/elsewhere"
mine ln -s "$home/elsewhere" "$dir"
launch --
refused "is a symbolic link" "the directory is a symlink"
check "nothing was written through the symlink" test -z "$(ls -A "$home/elsewhere")"
rm -f "$dir"
mine mkdir -m 0755 "$dir"
launch --
refused "has mode 755" "the directory has mode 0755"
rmdir "$dir"
mine touch "$dir"
launch --
refused "is not a directory" "a file where the directory goes"
rm -f "$dir"
chmod 0777 "$home/.local/lib"
launch --
refused "writable by others" "the parent directory is writable by others"
chmod 0755 "$home/.local/lib"
# Every folder above the private one, up to and including the home folder.
for above in "$home/.local" "$home"; do
    chmod 0777 "$above"
    launch --
    refused "^padx42: $above is writable by others (mode 777)" "${above#"$work"/} at 0777"
    chmod 1777 "$above"
    launch --
    refused "^padx42: $above is writable by others (mode 1777)" "${above#"$work"/} at 1777, sticky"
    chmod 0755 "$above"
done
if [ "$(id -u)" -eq 0 ]; then
    # A group of others (root's, which nobody is not in) may not write; the user's own may.
    chgrp 0 "$home/.local"
    chmod 0775 "$home/.local"
    launch --
    refused "^padx42: $home/.local is writable by its group 0 (mode 775)" ".local writable by another group"
    chgrp 65534 "$home/.local"
    launch --
    check "... by the user's own group (nogroup, no other member): served" test -e "$dir/padx42"
    rm -rf "$dir"
    chmod 0755 "$home/.local"
    # Above the home folder, and a home folder of root's, are no business of the launcher's.
    chown 0:0 "$home"
    launch --
    check "a home folder of root's (0755): served" test -e "$dir/padx42"
    rm -rf "$dir"
    chown 65534:65534 "$home"
    chown 1:1 "$home/.local"
    launch --
    refused "^padx42: $home/.local belongs to user 1" ".local of another user"
    chown 65534:65534 "$home/.local"
else
    ok "skipped: the group and owner cases take root"
fi

echo "== the copy, one service per user"
stop=$work/stop
record=$work/record
touch "$record"
chmod 0666 "$record"
mine env -i HOME="$home" PATH=/usr/bin:/bin STANDIN_STOP="$stop" STANDIN_RECORD="$record" \
    timeout 20 "$prefix/bin/padx42" --an-argument --config /srv/dev.conf >"$work/first" 2>&1 </dev/null &
first=$!
pids+=("$first")
wait_until 10 test -s "$record"
check "the private directory is 0700" test "$(stat -c %a "$dir")" = 700
check "the copy equals the installed service" cmp -s "$service" "$dir/padx42"
read -r ran holder arguments <"$record"
check "the copy runs, with the launcher's arguments" test "$ran:$arguments" = "$dir/padx42:--config /srv/dev.conf --an-argument"
launch --
expect 0 "already running for .* (pid $holder); not starting another" \
    "a second start says so and exits 0"
mkdir -p "$prefix/lib/padx42/virtualpad"
touch "$prefix/lib/padx42/virtualpad/libpadx42-vpad-preload.so" "$prefix/lib/padx42/virtualpad/vpad-run"
launch -- --virtual-pad
expect 1 "on the USB pad. To run it on the virtual pad instead, quit that one first (its tray menu: 退出, or: /usr/bin/kill $holder), then run: $prefix/bin/padx42 --virtual-pad" \
    "a start on the virtual pad meanwhile says how to stop the one on the USB pad"
touch "$stop"
wait "$first"

# The installed service changes: the copy is replaced whole, by a rename. A copy cut short by
# a file size limit (2 KiB: the new version is larger) leaves the previous one.
printf '# a later version, larger than the limit below %04096d\n' 0 >>"$service"
inode=$(stat -c %i "$dir/padx42")
before=$(sha256sum <"$dir/padx42")
mine env -i HOME="$home" PATH=/usr/bin:/bin bash -c 'ulimit -f 4; exec timeout 20 "$1"' _ \
    "$prefix/bin/padx42" >"$out" 2>&1 </dev/null
rc=$?
check "a copy that fails half-way is reported" bash -c '[ "$1" -ne 0 ] && grep -q "could not copy" "$2"' _ "$rc" "$out"
check "... the previous copy is whole and unchanged" test "$(sha256sum <"$dir/padx42")" = "$before"
check "... and no half-written file is left" test -z "$(find "$dir" -name '.padx42.new.*')"
launch --
check "the copy is refreshed once the installed service changes" cmp -s "$service" "$dir/padx42"
check "... by a rename, not rewritten in place" test "$(stat -c %i "$dir/padx42")" != "$inode"

echo "== the log, with no journal and no terminal"
if [ -S /run/systemd/journal/stdout ]; then
    ok "skipped: the journal runs here, so the launcher logs there"
else
    log=$home/.local/state/padx42/padx42.log
    rm -f "$log" "$log.1"
    lines=20000 # about 1.6 MB
    launch STANDIN_LINES=$lines --
    check "the launcher names the log" said "the service's log is $log"
    last=$(printf 'stand-in line %07d' "$lines")
    wait_until 20 grep -qs "$last" "$log"
    size=$(stat -c %s "$log" 2>/dev/null)
    check "the log is at most 1 MiB (${size:-no} bytes)" at_most_mib "$size"
    check "... and ends with the service's last line" test "$(tail -n1 "$log" | cut -c1-21)" = "$last"
    size1=$(stat -c %s "$log.1" 2>/dev/null)
    check "the older lines are in padx42.log.1, at most 1 MiB (${size1:-no} bytes)" at_most_mib "$size1"
    # No line lost or doubled where one file ends and the other begins.
    end1=$(tail -n1 "$log.1" 2>/dev/null | cut -c15-21)
    start=$(grep -sm1 "^stand-in line" "$log" | cut -c15-21)
    check "padx42.log goes on where padx42.log.1 ends (line $end1, then $start)" \
        test "$((10#${end1:-0} + 1))" = "$((10#${start:-0}))"
    check "both are the user's alone (0600)" test "$(stat -c %a "$log" "$log.1" 2>&1 | sort -u)" = 600
    # Each line is in the log as the service writes it, not when the service ends.
    rm -f "$log" "$log.1"
    stop2=$work/stop2
    mine env -i HOME="$home" PATH=/usr/bin:/bin STANDIN_LINES=1 STANDIN_STOP="$stop2" \
        timeout 20 "$prefix/bin/padx42" >"$out" 2>&1 </dev/null &
    running=$!
    pids+=("$running")
    wait_until 10 grep -qs "stand-in line 0000001" "$log"
    check "a line is in the log while the service still runs" grep -qs "stand-in line 0000001" "$log"
    touch "$stop2"
    wait "$running"
    # The service waits on its pipe while the log's reader falls behind: 18 MB of lines must
    # not hold it up for more than a few seconds (a reader a byte at a time took some 17 s).
    lines=200000
    started=$(date +%s%N)
    launch STANDIN_LINES=$lines --
    took_ms=$((($(date +%s%N) - started) / 1000000))
    last=$(printf 'stand-in line %07d' "$lines")
    check "18 MB of log lines held the service up for at most 5 s (${took_ms} ms)" test "$took_ms" -le 5000
    wait_until 20 grep -qs "$last" "$log"
    check "... and the last of them is in the log" grep -qs "$last" "$log"
fi

echo
if [ $failures -eq 0 ]; then echo "launcher: all checks passed"; else echo "launcher: $failures failed"; fi
exit $((failures > 125 ? 125 : failures))
