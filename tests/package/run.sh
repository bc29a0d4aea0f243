#!/usr/bin/env bash
# The package on a real system, as root (scripts/test-package builds the packages and runs
# this). Each check prints "ok - ..." or "FAIL - ..."; the exit code is the number of failures.
# It installs padx42 alone (the product: no virtual pad), then padx42-virtualpad, creates the
# users padx42-t1 and padx42-t2, starts their services in network namespaces of their own (the
# port 12349 is machine-wide) on one Xvfb with a tray host, and on exit stops what it started,
# purges both packages and removes the users.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$root/scripts/lib/xsession.sh"

while [ $# -gt 0 ]; do
    case $1 in
    --deb) deb1=$2 ;;
    --deb2) deb2=$2 ;;
    --vdeb) vdeb1=$2 ;;
    --vdeb2) vdeb2=$2 ;;
    --version) version1=$2 ;;
    --version2) version2=$2 ;;
    --vendor) vendor=$2 ;;
    --product) product=$2 ;;
    --qt) qt=$2 ;;
    *)
        echo "usage: run.sh --deb D --version V --deb2 D --version2 V --vdeb D --vdeb2 D" \
            "--vendor ID --product ID [--qt 5|6]" >&2
        exit 64
        ;;
    esac
    shift 2
done

qt=${qt:-5} # the Qt the packages were built with

source "$root/tests/common/checks.sh"
source "$root/tests/common/wait.sh"

marker="padx42 package test"
# Another apt-get of the machine (a set-up running beside this test) holds dpkg's lock for a
# while: apt-get waits for it rather than failing at once.
apt_wait=(-o DPkg::Lock::Timeout=120)
users=(padx42-t1 padx42-t2)
created_users=()
installed=false
pids=()
netns=()
work=$(mktemp -d /tmp/padx42-pkgtest.XXXXXX)
chmod 0755 "$work"

cleanup() {
    local p u n
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do
        for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
    padx42_stop_desktop
    for n in "${netns[@]}"; do ip netns del "$n" 2>/dev/null; done
    if $installed; then
        apt-get "${apt_wait[@]}" purge -y -qq padx42-virtualpad padx42 >/dev/null 2>&1 ||
            dpkg --purge padx42-virtualpad padx42 >/dev/null 2>&1
    fi
    for u in "${created_users[@]}"; do userdel -r "$u" >/dev/null 2>&1; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Users from an earlier run of this test that was killed are removed; anyone else's are not.
for u in "${users[@]}"; do
    if getent passwd "$u" >/dev/null; then
        if [ "$(getent passwd "$u" | cut -d: -f5)" = "$marker" ]; then
            userdel -r "$u" >/dev/null 2>&1
        else
            echo "SKIP: a user $u exists and was not made by this test"
            exit 0
        fi
    fi
done

# ---------------------------------------------------------------------------------------------
echo "== the package file"
listing=$work/listing
dpkg-deb -c "$deb1" >"$listing"
info=$work/info
dpkg-deb -I "$deb1" >"$info"
cat "$info" | sed -n '/Package:/,$p' | sed 's/^/   /'

# The mode and owner of each file, as dpkg-deb lists them.
entry() { awk -v p="./$1" '$6 == p { print $1, $2 }' "$listing"; }
expect_entry() { # PATH MODE
    local got
    got=$(entry "$1")
    if [ "$got" = "$2 root/root" ]; then ok "$1 is $2 root/root"; else fail "$1: '$got', expected '$2 root/root'"; fi
}
expect_entry usr/bin/padx42 -rwxr-xr-x
expect_entry usr/lib/padx42/padx42 -rwxr-xr-x
expect_entry usr/lib/padx42/padx42-page -rwxr-xr-x
expect_entry usr/lib/padx42/padx42-portd -rwxr-xr-x
expect_entry usr/lib/padx42/padx42-portd-takeover -rwxr-xr-x
expect_entry usr/lib/systemd/system/padx42-portd.socket -rw-r--r--
expect_entry usr/lib/systemd/system/padx42-portd.service -rw-r--r--
expect_entry usr/lib/udev/rules.d/70-padx42.rules -rw-r--r--
expect_entry etc/xdg/autostart/padx42.desktop -rw-r--r--
expect_entry etc/padx42/padx42.conf -rw-r--r--
expect_entry usr/share/applications/padx42.desktop -rw-r--r--
expect_entry usr/share/icons/hicolor/48x48/apps/padx42.png -rw-r--r--
expect_entry usr/share/doc/padx42/copyright -rw-r--r--

check "the product carries no virtual pad" bash -c '! grep -q virtualpad "$1"' _ "$listing"
# The copyright files: machine-readable (lintian below reads their syntax), MIT for padx42's
# own code, and the product's names the part of Qt it links statically, with its licence.
doc() { dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/doc/$2/copyright"; }
copyright=$(doc "$deb1" padx42)
vcopyright=$(doc "$vdeb1" padx42-virtualpad)
for c in "padx42|$copyright" "padx42-virtualpad|$vcopyright"; do
    text=${c#*|}
    check "${c%%|*}: the copyright file is DEP-5" \
        test "$(head -n1 <<<"$text")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    check "${c%%|*}: padx42's own code is Expat (MIT), its holder padx42 developers" \
        bash -c 'grep -qx "Files: \*" <<<"$1" && grep -qx "Copyright: 2025-2026 padx42 developers" <<<"$1" && grep -qx "License: Expat" <<<"$1"' _ "$text"
done
if [ "$qt" = 5 ]; then
    check "padx42: the statically linked Qt theme support is named, LGPL-3" \
        bash -c 'grep -q "libQt5ThemeSupport.a" <<<"$1" && grep -qx "License: Expat and LGPL-3" <<<"$1" && grep -q /usr/share/common-licenses/LGPL-3 <<<"$1"' _ "$copyright"
else
    check "padx42 (Qt 6): no part of Qt linked statically, none named; the Qt 6 libraries named" \
        bash -c '! grep -q "ThemeSupport\|LGPL-3$\|^License: Expat and" <<<"$1" && grep -q "^ Qt 6 (libqt6core6" <<<"$1" && ! grep -q "libqt5" <<<"$1$2"' _ "$copyright" "$vcopyright"
fi

# The virtual pad's own package.
vlisting=$work/vlisting
dpkg-deb -c "$vdeb1" >"$vlisting"
ventry() { awk -v p="./$1" '$6 == p { print $1, $2 }' "$vlisting"; }
for e in "usr/lib/padx42/virtualpad/libpadx42-vpad-preload.so -rw-r--r--" \
    "usr/lib/padx42/virtualpad/vpad-run -rwxr-xr-x" \
    "usr/lib/padx42/virtualpad/padx42-vpadctl -rwxr-xr-x" \
    "usr/lib/padx42/virtualpad/padx42-vpad-window -rwxr-xr-x" \
    "usr/lib/padx42/virtualpad/strokes/signature.txt -rw-r--r--" \
    "usr/share/applications/padx42-virtualpad.desktop -rw-r--r--" \
    "usr/share/doc/padx42-virtualpad/copyright -rw-r--r--"; do
    set -- $e
    check "padx42-virtualpad: $1 is $2 root/root" test "$(ventry "$1")" = "$2 root/root"
done
check "padx42-virtualpad holds nothing outside the virtual pad, its menu entry and docs" \
    test -z "$(awk '$1 !~ /^d/ && $6 !~ /^\.\/usr\/(lib\/padx42\/virtualpad\/|share\/applications\/padx42-virtualpad\.desktop$|share\/doc\/padx42-virtualpad\/)/' "$vlisting")"
check "padx42-virtualpad depends on padx42 $version1 exactly" \
    grep -q "padx42 (= $version1)" <<<"$(dpkg-deb -f "$vdeb1" Depends)"
check "padx42-virtualpad has no maintainer scripts" \
    test -z "$(dpkg-deb --ctrl-tarfile "$vdeb1" | tar t | grep -E 'postinst|postrm|preinst|prerm|conffiles')"
vtree=$work/vtree
dpkg-deb -x "$vdeb1" "$vtree"
ventry_desktop=$vtree/usr/share/applications/padx42-virtualpad.desktop
check "its menu entry runs the service on the virtual pad" grep -qx 'Exec=padx42 --virtual-pad' "$ventry_desktop"
check "its menu entry's action opens the pad window, by full path" \
    grep -qx 'Exec=/usr/lib/padx42/virtualpad/padx42-vpad-window' "$ventry_desktop"

not_root=$(awk '$2 != "root/root"' "$listing")
check "every entry belongs to root/root" test -z "$not_root"
# Others may write (mode character 9), or set-id bits.
writable=$(awk 'substr($1, 9, 1) == "w" || substr($1, 4, 1) ~ /[sS]/ || substr($1, 7, 1) ~ /[sS]/' "$listing")
check "no entry is world-writable or set-id" test -z "$writable"
[ -z "$writable" ] || echo "$writable"
baddirs=$(awk 'substr($1, 1, 1) == "d" && $1 != "drwxr-xr-x"' "$listing")
check "every directory is drwxr-xr-x" test -z "$baddirs"

field() { dpkg-deb -f "$1" "$2"; }
check "Package is padx42" test "$(field "$deb1" Package)" = padx42
check "Version is $version1 (the project's)" test "$(field "$deb1" Version)" = "$version1"
depends=$(field "$deb1" Depends)
# Each library's package, by either of its names: Debian 13 renamed the Qt libraries for its
# 64-bit time_t (libqt5core5a became libqt5core5t64, libqt6core6 libqt6core6t64).
if [ "$qt" = 5 ]; then
    qt_libs=("libqt5core5a libqt5core5t64" "libqt5widgets5 libqt5widgets5t64"
        "libqt5websockets5 libqt5websockets5t64")
else
    qt_libs=("libqt6core6 libqt6core6t64" "libqt6widgets6 libqt6widgets6t64"
        "libqt6websockets6 libqt6websockets6t64" "libqt6dbus6 libqt6dbus6t64")
fi
for libs in libc6 "${qt_libs[@]}" libhidapi-libusb0; do
    check "Depends names ${libs// / or } (from the shared libraries)" \
        grep -Eq "(^|[ ,|])($(tr ' ' '|' <<<"$libs"))( |,|$)" <<<"$depends"
done
check "Depends asks for a font that draws Chinese" \
    grep -q "fonts-noto-cjk | fonts-wqy-zenhei" <<<"$depends"
# The exact Qt of the private tray icon: the qtbase-abi-X-Y-Z that this machine's Qt, the one
# the package was built with, provides; named once.
if [ "$qt" = 5 ]; then
    qt_abi=$(dpkg-query -W -f='${Provides}\n' libqt5core5a libqt5core5t64 2>/dev/null |
        grep -o 'qtbase-abi-[0-9]*-[0-9]*-[0-9]*' | head -n1)
    check "Depends names the exact Qt of the private tray icon (${qt_abi:-no qtbase-abi provided here}), once" \
        test -n "$qt_abi" -a "$(grep -o 'qtbase-abi-[0-9-]*' <<<"$depends" | tr '\n' ' ')" = "$qt_abi "
    check "Recommends Qt's Wayland platform" grep -q "qtwayland5" <<<"$(field "$deb1" Recommends)"
else
    # Public API only: no exact Qt, so the package installs beside any later Qt 6 of the release.
    check "Depends names no exact Qt (no qtbase-abi, no private ABI) and no Qt 5" \
        bash -c '! grep -Eq "qtbase-abi|private-abi|libqt5" <<<"$1"' _ "$depends"
    check "Recommends Qt 6's Wayland platform" grep -q "qt6-wayland" <<<"$(field "$deb1" Recommends)"
fi
check "Suggests GNOME's AppIndicator extension (only suggests: it needs GNOME Shell)" \
    test "$(field "$deb1" Suggests)" = gnome-shell-extension-appindicator
check "Recommends nothing of GNOME Shell" \
    bash -c '! grep -q gnome <<<"$1"' _ "$(field "$deb1" Recommends)"
check "Maintainer is set" test -n "$(field "$deb1" Maintainer)"
check "Description has a long part" test "$(field "$deb1" Description | wc -l)" -gt 2

ctrl=$work/control
dpkg-deb -e "$deb1" "$ctrl"
check "postinst and postrm are executable" test -x "$ctrl/postinst" -a -x "$ctrl/postrm"
check "the autostart entry is a conffile" grep -qx /etc/xdg/autostart/padx42.desktop "$ctrl/conffiles"
check "/etc/padx42/padx42.conf is a conffile" grep -qx /etc/padx42/padx42.conf "$ctrl/conffiles"
check "postinst reloads udev rules only where udev runs" \
    grep -q '\[ -d /run/udev \] && command -v udevadm' "$ctrl/postinst"

tree=$work/tree
dpkg-deb -x "$deb1" "$tree"
vid=$(printf '%04x' "$((vendor))")
pid=$(printf '%04x' "$((product))")
rule=$tree/usr/lib/udev/rules.d/70-padx42.rules
check "the udev rule tags USB device $vid:$pid with uaccess" grep -Eq \
    "^SUBSYSTEM==\"usb\", ENV\{DEVTYPE\}==\"usb_device\", ATTR\{idVendor\}==\"$vid\", ATTR\{idProduct\}==\"$pid\", TAG\+=\"uaccess\"$" "$rule"
check "the udev rule sorts before 73-seat-late.rules" \
    bash -c '[[ "$(basename "$1")" < 73-seat-late.rules ]]' _ "$rule"
check "the autostart entry runs the launcher" grep -qx 'Exec=padx42' "$tree/etc/xdg/autostart/padx42.desktop"
check "the product's menu entry has no virtual pad" bash -c '! grep -q virtual "$1"' _ "$tree/usr/share/applications/padx42.desktop"

# The administrator's file: the build's settings in comments, so that it sets nothing itself.
# The browser policies are no files of the package: postinst writes them from the file.
policies=(/etc/chromium/policies/managed/padx42.json /etc/opt/chrome/policies/managed/padx42.json
    /etc/opt/edge/policies/managed/padx42.json)
shop_policy=$(printf '{\n  "LocalNetworkAccessAllowedForUrls": [\n    "https://shop.example"\n  ]\n}')
tree2=$work/tree2
dpkg-deb -x "$deb2" "$tree2"
dpkg-deb -e "$deb2" "$work/control2"
for d in "$deb1" "$deb2"; do
    check "$(basename "$d") holds no browser policy file" \
        test -z "$(dpkg-deb -c "$d" | grep -F /policies/)"
done
check "postinst writes the browser policies from the file" \
    grep -q '/usr/lib/padx42/padx42 --write-browser-policies' "$ctrl/postinst"
conf1=$tree/etc/padx42/padx42.conf
conf2=$tree2/etc/padx42/padx42.conf
check "the file names the policy command" grep -q '^;     padx42 --write-browser-policies$' "$conf1"
check "the file of a build with no origins shows its empty list, commented" \
    grep -qx ';allowed-origins=' "$conf1"
check "the file of a build for https://shop.example shows it, commented" \
    grep -qx ';allowed-origins=https://shop.example' "$conf2"
check "no line of the file is set (every setting is the build's)" \
    test -z "$(grep -v -e '^;' -e '^$' -e '^\[web\]$' -e '^\[data\]$' "$conf2")"
# The build's own service reads its file as setting nothing: its policy is the build's list.
check "the shipped file leaves the build's list: the policy lets https://shop.example through" \
    test "$(PADX42_CONFIG=$conf2 "$tree2/usr/lib/padx42/padx42" --browser-policy)" = "$shop_policy"
# The build setting that turns them off: configuring alone shows the file's default.
cmake -S "$root" -B "$work/policy-off" -DPADX42_BUILD_TESTS=OFF -DPADX42_BUILD_BENCH=OFF \
    -DPADX42_ALLOWED_ORIGINS=https://shop.example -DPADX42_BROWSER_POLICY=OFF >/dev/null
check "PADX42_BROWSER_POLICY=OFF: the file's default is browser-policies=false" \
    grep -qx ';browser-policies=false' "$work/policy-off/packaging/padx42.conf"

# The ids as the rule writes them, for a deployer's other pads.
udev_id() { cmake -DID="$1" -P "$root/packaging/udev-ids.cmake" 2>&1; }
check "id 0x42 is written 0042" test "$(udev_id 0x42)" = 0042
check "id 0xABCD is written abcd" test "$(udev_id 0xABCD)" = abcd
check "id 4660 is written 1234" test "$(udev_id 4660)" = 1234
check "id 0x10000 is refused" grep -q "outside 0..0xffff" <<<"$(udev_id 0x10000)"
check "id 010 (octal to C) is refused" grep -q "leading zero" <<<"$(udev_id 010)"

echo "== lintian"
if command -v lintian >/dev/null; then
    lintian_out=$work/lintian
    # lintian warns against running as root; it only reads the file.
    lintian --fail-on error --tag-display-limit 0 "$deb1" "$vdeb1" >"$lintian_out" 2>&1
    lintian_rc=$?
    grep -v "running with root privileges" "$lintian_out" | sed 's/^/   /'
    check "lintian reports no error in either package" test "$lintian_rc" -eq 0
else
    fail "lintian is not installed (scripts/setup installs it)"
fi

# ---------------------------------------------------------------------------------------------
# apt_install LOG WHAT DEB...: installs the packages, as one check; apt-get's output is shown
# when it fails. Returns apt-get's status.
apt_install() {
    local log=$work/$1.log what=$2
    shift 2
    if apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "$@" >"$log" 2>&1; then
        ok "apt-get install of $what"
    else
        local status=$?
        fail "apt-get install of $what"
        cat "$log"
        return "$status"
    fi
}
# The folders the policies go in that this machine has before the package comes.
policy_dirs_before=$(for f in "${policies[@]}"; do d=${f%/policies/*}; [ -d "$d" ] && echo "$d"; done)
echo "== installing $version1"
export DEBIAN_FRONTEND=noninteractive
installed=true
apt_install apt1 "the package (postinst where udev does not run)" "$deb1" || exit 1
check "dpkg knows padx42 $version1" test "$(dpkg-query -W -f='${Version}' padx42)" = "$version1"
check "/usr/bin/padx42 is on the PATH" test "$(command -v padx42)" = /usr/bin/padx42
check "a font that draws Chinese is installed with it" test -n "$(fc-list :lang=zh family)"
lib=/usr/lib/padx42
check "the installed service is root's, 0755" test "$(stat -c '%U %a' $lib/padx42)" = "root 755"
# No systemd runs here: the socket is enabled, not started.
keeper_link=/etc/systemd/system/sockets.target.wants/padx42-portd.socket
if command -v deb-systemd-helper >/dev/null; then
    check "the port keeper's socket is enabled" test -L "$keeper_link"
fi
hash_v1=$(sha256sum $lib/padx42 | cut -d' ' -f1)
check "no browser policy is written for a package with no origins" \
    bash -c 'for f; do [ ! -e "$f" ] || exit 1; done' _ "${policies[@]}"
check "the installed file is root's, 0644, as shipped" \
    bash -c '[ "$(stat -c "%U %a" "$1")" = "root 644" ] && cmp -s "$1" "$2"' _ /etc/padx42/padx42.conf "$conf1"

for u in "${users[@]}"; do
    useradd -m -c "$marker" -s /bin/bash "$u" || { fail "useradd $u"; exit 1; }
    created_users+=("$u")
    mkdir -m 0700 "$work/run-$u"
    chown "$u:" "$work/run-$u"
done
home() { getent passwd "$1" | cut -d: -f6; }
# A command as user $1 with a clean, login-like environment: "${ue[@]}" COMMAND (NAME=VALUE
# words before COMMAND set more variables).
user_env() {
    ue=(setpriv --reuid="$(id -u "$1")" --regid="$(id -g "$1")" --init-groups --
        env -i HOME="$(home "$1")" USER="$1" LOGNAME="$1" PATH=/usr/bin:/bin
        DISPLAY="${DISPLAY:-}" XDG_RUNTIME_DIR="$work/run-$1")
}
as_user() {
    local u=$1
    shift
    user_env "$u"
    "${ue[@]}" "$@"
}
# A command as user $1 that must end by itself; its output goes to $work/out.
launch() {
    local u=$1
    shift
    user_env "$u"
    timeout 20 "${ue[@]}" "$@" >"$work/out" 2>&1
}
check "a user can write neither the installed service nor its directory" \
    bash -c '! "$@" test -w /usr/lib/padx42 && ! "$@" test -w /usr/lib/padx42/padx42' _ \
    setpriv --reuid="$(id -u padx42-t1)" --regid="$(id -g padx42-t1)" --init-groups --

# ---------------------------------------------------------------------------------------------
# What the launcher does for a user that needs no root (its refusals, the copy, the log) is
# tested in the suite (tests/app/launcher.sh); here, what only the installed package shows.
echo "== the product alone, without the virtual pad"
launch padx42-t1 padx42 --version
check "padx42 --version names the version and the pad ids" \
    grep -qx "padx42 ${version1%-*} (pad ids 0x$(printf '%04x' "$((vendor))"):0x$(printf '%04x' "$((product))"))" "$work/out"
# The JSON alone: Qt 6 says on standard error that the locale of this bare environment (none,
# so C) is not UTF-8.
user_env padx42-t1
timeout 20 "${ue[@]}" padx42 --check --json >"$work/out" 2>"$work/err"
rc=$?
jq_out() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($1)" "$work/out" 2>/dev/null; }
check "padx42 --check without a pad: exit 1, no pad, the installed udev rule found" \
    test "$rc:$(jq_out 'd["pad"]["attached"]'):$(jq_out 'd["udevRule"]')" = \
    "1:False:/usr/lib/udev/rules.d/70-padx42.rules"

apt_install apt1v padx42-virtualpad "$vdeb1" || exit 1

# ---------------------------------------------------------------------------------------------
echo "== the launcher refuses a private directory of another user's"
t1=padx42-t1
t2=padx42-t2
h1=$(home $t1)
h2=$(home $t2)
d1=$h1/.local/lib/padx42
d2=$h2/.local/lib/padx42
refused() { # WHAT TEXT: the last launch failed, said TEXT, and made no copy
    local rc=$1 text=$2 what=$3
    if [ "$rc" -ne 0 ] && grep -q -- "$text" "$work/out" && [ ! -e "$d1/padx42" ]; then
        ok "$what: refused ($(tail -n1 "$work/out"))"
    else
        fail "$what: exit $rc, $(cat "$work/out")"
    fi
}
as_user $t1 mkdir -p "$h1/.local/lib"
mkdir -m 0700 "$d1" && chown $t2: "$d1"
launch $t1 padx42 --virtual-pad
refused $? "belongs to user $(id -u $t2)" "the directory belongs to another user"
rm -rf "$d1"

# ---------------------------------------------------------------------------------------------
echo "== two users, each on the virtual pad in a network namespace of their own"
padx42_start_desktop || { fail "Xvfb with a tray host"; exit 1; }
for i in 1 2; do
    n=padx42-pkg-$$-$i
    ip netns add "$n" || { fail "ip netns add"; exit 1; }
    netns+=("$n")
    ip netns exec "$n" ip link set lo up
done
ns_of() { [ "$1" = $t1 ] && echo "${netns[0]}" || echo "${netns[1]}"; }

service_pid=""
# Started without a terminal, the service's lines go to the user's log file (no journal here).
service_log() { echo "$(home "$1")/.local/state/padx42/padx42.log"; }
# A service that crashes leaves its core in a folder of the user's (the kernel's core_pattern
# here is a plain "core", written to the crashing process's folder), and kept_cores keeps it.
cores_of() { echo "$work/cores-$1"; }
start_service() { # USER LOG: the launcher on the virtual pad in the user's namespace
    local u=$1 log=$2 i from
    from=$(($(stat -c %s "$(service_log "$u")" 2>/dev/null || echo 0) + 1))
    user_env "$u"
    [ -d "$(cores_of "$u")" ] || install -d -m 0700 -o "$u" "$(cores_of "$u")"
    (cd "$(cores_of "$u")" && ulimit -c unlimited 2>/dev/null;
        exec ip netns exec "$(ns_of "$u")" "${ue[@]}" padx42 --virtual-pad) >"$log" 2>&1 &
    service_pid=$!
    pids+=("$service_pid")
    for i in $(seq 1 150); do
        tail -c +"$from" "$(service_log "$u")" 2>/dev/null | grep -q "Chatserver listening on port 12349" &&
            [ -S "$work/run-$u/padx42-vpad.sock" ] && return 0
        kill -0 "$service_pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
# Every core a service left, with the program that dumped it, its backtrace and the logs, goes
# to $PADX42_PKG_KEEP (default /var/tmp/padx42-pkgtest-kept/DATE); each is a failure.
keep=${PADX42_PKG_KEEP:-/var/tmp/padx42-pkgtest-kept/$(date -u +%Y%m%dT%H%M%SZ)}
kept_cores() {
    local u core exe to
    for u in "${users[@]}"; do
        for core in "$(cores_of "$u")"/core*; do
            [ -f "$core" ] || continue
            to=$keep/$u-$(basename "$core")
            mkdir -p "$to"
            exe=$(file -b "$core" | sed -n "s/.*execfn: '\([^']*\)'.*/\1/p")
            mv "$core" "$to/"
            [ -n "$exe" ] && [ -f "$exe" ] && cp "$exe" "$to/"
            cp "$(service_log "$u")" "$work"/service-"$u".log "$to/" 2>/dev/null
            if command -v gdb >/dev/null && [ -n "$exe" ] && [ -f "$to/$(basename "$exe")" ]; then
                timeout 120 gdb -batch -ex "thread apply all bt" "$to/$(basename "$exe")" \
                    "$to/$(basename "$core")" >"$to/backtrace.txt" 2>&1
            fi
            fail "$u: a service dumped core (${exe:-unknown program}): kept in $to"
            sed -n '/^Thread\|^#/p' "$to/backtrace.txt" 2>/dev/null | head -n 40
        done
    done
}
stop_service() { # PID
    kill "$1" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    wait "$1" 2>/dev/null
}
vpadctl() { # USER ARGS
    local u=$1
    shift
    as_user "$u" PADX42_VPAD_SOCKET="$work/run-$u/padx42-vpad.sock" \
        timeout 30 $lib/virtualpad/padx42-vpadctl --timeout 20 "$@"
}
sign() { # USER IMAGE: a whole signing as a page does it; true when the page got the image
    local u=$1 image=$2 page i
    rm -f "$image"
    ip netns exec "$(ns_of "$u")" $lib/padx42-page --until TavoSignBase64 --save-image "$image" \
        --timeout 30 TavoStartSign >"$work/page-$u.log" 2>&1 &
    page=$!
    pids+=("$page")
    # The page has started the signing once the service holds the pad's interface 1.
    for i in $(seq 1 100); do
        vpadctl "$u" state 2>/dev/null | grep -q "if1=claimed" && break
        sleep 0.1
    done
    # 500 reports a second: the pad holds 64 reports, 128 ms of them, for a reader the machine's
    # load keeps from running (at 2000 a second, 32 ms, play failed on a busy machine).
    vpadctl "$u" play $lib/virtualpad/strokes/signature.txt 500 >/dev/null &&
        vpadctl "$u" button OK >/dev/null
    wait "$page"
}
png_size() { python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read(24)
if data[:8] == b"\x89PNG\r\n\x1a\n":
    print("%dx%d" % struct.unpack(">II", data[16:24]))
EOF
}

log1=$work/service-$t1.log
if start_service $t1 "$log1"; then
    ok "$t1: the launcher started the service on the virtual pad"
else
    fail "$t1: the service did not start"
    cat "$log1" "$(service_log $t1)"
    exit 1
fi
pid1=$service_pid
check "$t1: the launcher named the service's log" grep -q "the service's log is $(service_log $t1)" "$log1"
check "$t1: the log is $t1's" test "$(stat -c '%U' "$(service_log $t1)")" = "$t1"
check "$t1: the private directory is 0700 and $t1's" test "$(stat -c '%U %a' "$d1")" = "$t1 700"
check "$t1: the copy equals the installed service" cmp -s $lib/padx42 "$d1/padx42"
check "$t1: the running service is the copy" test "$(readlink /proc/$pid1/exe)" = "$d1/padx42"
check "$t1: the service runs as $t1" test "$(stat -c %U /proc/$pid1)" = $t1

if sign $t1 "$work/page-$t1.png"; then ok "$t1: a whole signing: the page got the signature"; else
    fail "$t1: the signing"; cat "$work/page-$t1.log" "$log1"; fi
check "$t1: the page's image is an 800x420 PNG" test "$(png_size "$work/page-$t1.png")" = 800x420
check "$t1: sign.png is in the private directory, an 800x420 PNG" test "$(png_size "$d1/sign.png")" = 800x420
check "$t1: sign.png is $t1's, mode 0600" test "$(stat -c '%U %a' "$d1/sign.png")" = "$t1 600"
launch $t2 cat "$d1/sign.png"
check "$t2 cannot read $t1's sign.png" test $? -ne 0
launch $t2 ls "$d1"
check "$t2 cannot list $t1's private directory" test $? -ne 0
check "no sign.png beside the installed service" test ! -e $lib/sign.png

# A start on the USB pad while the service runs on the virtual pad, which the launcher tells by
# the virtual pad's library in the service's environment.
# timeout makes a process group of its own, which all that this launch starts is in.
user_env $t1
ip netns exec "${netns[0]}" timeout 20 "${ue[@]}" padx42 >"$work/second" 2>&1 &
second=$!
wait "$second"
rc=$?
if [ $rc -eq 1 ] && grep -q "on the virtual pad. To run it on the USB pad instead, quit that one first (its tray menu: 退出, or: /usr/bin/kill $pid1), then run: /usr/bin/padx42$" "$work/second"; then
    ok "$t1: a start on the USB pad while it runs on the virtual pad says how to stop that one"
else
    fail "$t1: a start on the USB pad meanwhile: exit $rc, $(cat "$work/second")"
fi
ip netns exec "${netns[0]}" timeout 20 "${ue[@]}" padx42 --virtual-pad --check --json >"$work/out" 2>/dev/null
rc=$?
got="$rc:$(jq_out 'd["port"]["state"]'):$(jq_out 'd["port"]["holders"][0]["pid"]'):$(jq_out 'd["tray"]["available"]')"
check "$t1: padx42 --virtual-pad --check: the pad, the port held by $t1's padx42, the tray: exit 0" \
    test "$got" = "0:padx42:$pid1:True"
[ "$got" = "0:padx42:$pid1:True" ] || { echo "   got $got:"; sed 's/^/   /' "$work/out"; }
# Beside the service runs only its log writer (the launcher's awk, writing the capped file),
# no other process of $t1 runs the service, and the second launch left nothing behind. Only
# what the launches started counts: the first launch's process (the service, by exec) and its
# children, and the second launch's process group. A desktop's packages start more processes
# of the user (a session bus, what it starts on demand); a stand-in for them runs meanwhile and
# must not count.
user_env $t1
"${ue[@]}" sleep 60 & # setpriv and env exec: $! is the sleep
bystander=$!
pids+=("$bystander")
log_writer=$(readlink -f "$(command -v mawk || command -v awk)")
# Prints "SERVICES | CHILDREN | LEFT": this user's processes of the copy, the programs of pid1's
# children, and the processes left in the second launch's group.
launched() {
    local p
    for p in $(pgrep -u $t1); do [ "$(readlink "/proc/$p/exe")" = "$d1/padx42" ] && printf '%s ' "$p"; done
    printf '| '
    for p in $(pgrep -P "$pid1"); do printf '%s ' "$(readlink "/proc/$p/exe")"; done
    printf '| %s' "$(pgrep -g "$second" | tr '\n' ' ')"
}
one_service() { [ "$(launched)" = "$pid1 | $log_writer | " ]; }
check "$t1: still one service, the first, and its log writer" wait_until 5 one_service
kill -0 "$bystander" 2>/dev/null || fail "$t1: the stand-in process beside the service ended early"
one_service || echo "   the launches' processes: $(launched)"
stop_service "$bystander"

log2=$work/service-$t2.log
if start_service $t2 "$log2"; then
    ok "$t2: started while $t1's service runs (one service per user, not per machine)"
else
    fail "$t2: the service did not start"
    cat "$log2" "$(service_log $t2)"
fi
pid2=$service_pid
check "$t2: a copy of its own, in its own 0700 directory" \
    bash -c '[ "$(stat -c "%U %a" "$1")" = "$2 700" ] && [ "$(stat -c %U "$1/padx42")" = "$2" ] &&
             [ "$(stat -c %i "$1/padx42")" != "$(stat -c %i "$3/padx42")" ]' _ "$d2" $t2 "$d1"
check "$t2: the running service is its copy" test "$(readlink /proc/$pid2/exe)" = "$d2/padx42"
if sign $t2 "$work/page-$t2.png"; then ok "$t2: a whole signing"; else
    fail "$t2: the signing"; cat "$work/page-$t2.log" "$log2"; fi
check "$t2: its sign.png is in its own directory" test "$(png_size "$d2/sign.png")" = 800x420
launch $t1 cat "$d2/sign.png"
check "$t1 cannot read $t2's sign.png" test $? -ne 0

# ---------------------------------------------------------------------------------------------
echo "== the administrator's file, followed by the running services"
conf=/etc/padx42/padx42.conf
# page USER ORIGIN: a page from ORIGIN asks t1's service for a reply; prints what it got.
page() {
    ip netns exec "$(ns_of "$1")" timeout 20 $lib/padx42-page --origin "$2" --until TavoError \
        --timeout 10 TavoCloseSign 2>&1
}
# (Not in a pipe: with pipefail, a refused page's own exit status 1 would be the pipe's.)
served() { grep -q '"typeName":"TavoError"' <<<"$(page "$1" "$2")"; }
refused() { grep -qx 'closed 1008' <<<"$(page "$1" "$2")"; }
# Waits until the page from ORIGIN gets the verdict (served or refused) from USER's service.
within() { # SECONDS served|refused USER ORIGIN
    local end=$((SECONDS + $1))
    while ! "$2" "$3" "$4"; do ((SECONDS < end)) || return 1; sleep 0.2; done
}
# Replaces the file as editors and configuration tools do: a new file renamed over it.
set_conf() {
    printf '%s\n' "$@" >"$conf.new" && chmod 0644 "$conf.new" && mv -f "$conf.new" "$conf"
}
user_check() { # USER: padx42 --virtual-pad --check --json, its exit status as "rc"
    user_env "$1"
    ip netns exec "$(ns_of "$1")" timeout 20 "${ue[@]}" padx42 --virtual-pad --check --json \
        >"$work/out" 2>/dev/null
    rc=$?
}
check "no list set: a page of this machine is served" served $t1 http://127.0.0.1:8642
check "no list set: a page from a web site is refused (close 1008)" refused $t1 https://shop.example

set_conf '[web]' 'allowed-origins=https://shop.example'
check "the list set: $t1's running service serves https://shop.example within 5 s" \
    within 5 served $t1 https://shop.example
check "... and $t2's as well" within 5 served $t2 https://shop.example
check "... and now refuses this machine's page, as the list does not name it" \
    refused $t1 http://127.0.0.1:8642
check "$t1's service logged the new list" grep -q \
    "allowed origins: https://shop.example (from $conf)" "$(service_log $t1)"
user_check $t1
check "padx42 --check: the policies do not say what the file allows, and names the command: exit 1" \
    test "$rc:$(jq_out '"|".join(p["fix"] for p in d["problems"])')" = \
    "1:write them from the file: /usr/bin/sudo /usr/bin/padx42 --write-browser-policies"
if padx42 --write-browser-policies >"$work/policy.out" 2>&1; then
    ok "padx42 --write-browser-policies ($(cat "$work/policy.out"))"
else
    fail "padx42 --write-browser-policies: $(cat "$work/policy.out")"
fi
for f in "${policies[@]}"; do
    check "$f lets https://shop.example through, nothing else; root's, 0644" \
        test "$(cat "$f")|$(stat -c '%U %a' "$f")" = "$shop_policy|root 644"
done
user_check $t1
check "padx42 --check: file and policies agree: exit 0" \
    test "$rc:$(jq_out 'all(p["agrees"] for p in d["browserPolicies"])'):$(jq_out 'd["allowedOrigins"]')" = \
    "0:True:['https://shop.example']"

set_conf '[web]' 'allowed-origins=shop.example'
nothing_served() { within 5 refused $t1 https://shop.example && refused $t1 http://127.0.0.1:8642; }
check "a list of mistakes: no web page is served, not even this machine's" nothing_served
user_check $t1
check "padx42 --check names the mistake: exit 1" test "$rc:$(jq_out \
    'any("shop.example" in p["problem"] and "is not an origin" in p["problem"] for p in d["problems"])')" = 1:True
padx42 --write-browser-policies >"$work/policy.out" 2>&1
check "padx42 --write-browser-policies with no valid origin removes the policies" \
    bash -c 'for f; do [ ! -e "$f" ] || exit 1; done' _ "${policies[@]}"

cp "$conf1" "$conf"
check "the shipped file again: this machine's pages" within 5 served $t1 http://127.0.0.1:8642
padx42 --write-browser-policies >/dev/null 2>&1

# ---------------------------------------------------------------------------------------------
echo "== upgrading to $version2 while both services run"
apt_install apt2 "$version2" "$deb2" "$vdeb2"
check "dpkg knows padx42 $version2" test "$(dpkg-query -W -f='${Version}' padx42)" = "$version2"
hash_v2=$(sha256sum $lib/padx42 | cut -d' ' -f1)
check "the installed service changed" test "$hash_v2" != "$hash_v1"
for f in "${policies[@]}"; do
    check "$version2 (built for https://shop.example): postinst wrote $f" \
        test "$(cat "$f" 2>/dev/null)" = "$shop_policy"
done
check "the unchanged file was replaced by $version2's" cmp -s "$conf2" /etc/padx42/padx42.conf
check "$t1's running service is untouched by the upgrade" \
    bash -c 'kill -0 "$1" && [ "$(sha256sum "$2" | cut -d" " -f1)" = "$3" ]' _ "$pid1" "$d1/padx42" "$hash_v1"
stop_service "$pid1"
stop_service "$pid2"

if start_service $t1 "$log1"; then ok "$t1: the service starts after the upgrade"; else
    fail "$t1: the service after the upgrade"; cat "$log1"; tail -n 30 "$(service_log $t1)"; kept_cores; fi
pid1=$service_pid
check "$t1: the copy was refreshed (its hash is the new service's)" \
    test "$(sha256sum "$d1/padx42" | cut -d' ' -f1)" = "$hash_v2"
check "$t1: the new service runs (built for https://shop.example)" \
    bash -c '[ "$(readlink /proc/$1/exe)" = "$2" ] && grep -aq "https://shop.example" "$2"' _ "$pid1" "$d1/padx42"
check "$t1: its last signature is still there" test -f "$d1/sign.png"
stop_service "$pid1"

# ---------------------------------------------------------------------------------------------
echo "== purging"
if apt-get "${apt_wait[@]}" purge -y -qq padx42 padx42-virtualpad >"$work/apt3.log" 2>&1; then
    ok "apt-get purge padx42 padx42-virtualpad"; else
    fail "apt-get purge padx42 padx42-virtualpad"; cat "$work/apt3.log"; fi
installed=false
check "dpkg no longer knows padx42" bash -c '! dpkg-query -W -f="\${Status}" padx42 2>/dev/null | grep -q "ok installed"'
left=""
for p in /usr/bin/padx42 /usr/lib/padx42 /etc/xdg/autostart/padx42.desktop \
    /usr/lib/udev/rules.d/70-padx42.rules /usr/share/applications/padx42.desktop \
    /usr/share/icons/hicolor/48x48/apps/padx42.png /usr/share/doc/padx42 /usr/share/man/man1/padx42.1.gz \
    /usr/share/applications/padx42-virtualpad.desktop /usr/share/doc/padx42-virtualpad \
    /etc/padx42 /usr/lib/systemd/system/padx42-portd.socket \
    /usr/lib/systemd/system/padx42-portd.service "$keeper_link" \
    /etc/systemd/system/padx42-portd.socket "${policies[@]}"; do
    [ -e "$p" ] && left="$left $p"
done
check "nothing the package installed is left${left:+ (left:$left)}" test -z "$left"
policy_dirs_after=$(for f in "${policies[@]}"; do d=${f%/policies/*}; [ -d "$d" ] && echo "$d"; done)
check "the policies' folders are as before the package (${policy_dirs_before//$'\n'/ })" \
    test "$policy_dirs_after" = "$policy_dirs_before"
check "each user's own directory stays theirs (user data)" test "$(stat -c '%U %a' "$d1")" = "$t1 700"

kept_cores

echo
if [ $failures -eq 0 ]; then echo "package test: all checks passed"; else echo "package test: $failures failed"; fi
exit $((failures > 125 ? 125 : failures))
