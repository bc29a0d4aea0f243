#!/usr/bin/env bash
# The tree in another Debian release: a root of that release (debootstrap, from Debian's own
# repositories), kept between runs, with this checkout bound in at its own path. Inside it:
# scripts/setup, a build with -Werror in build-debian<N>/, and the unit-level tests (ctest without
# the labels e2e, desktop, browser, js and soak). scripts/test --debian N runs it. Its builds
# are the checkout's build-debian<N>/ (PADX42_BUILD there) and build-pkg-debian<N>/, with the
# release's own Qt; PADX42_QT=5 or 6 chooses the Qt there, and a Qt that is not the release's
# default builds in build-debian<N>-qt<Q>/ and build-pkg-debian<N>-qt<Q>/
# (PADX42_QT=6 scripts/test --debian 12: build-debian12-qt6).
#
#   scripts/lib/debian-root.sh RELEASE [CTEST ARGS...]      RELEASE: 12 or 13
#   scripts/lib/debian-root.sh RELEASE --run COMMAND...     a command of its own there, in this
#                                                           checkout (e.g. scripts/test-package)
#
# The root is /var/cache/padx42/debian<N> (PADX42_DEBIAN_ROOT overrides). It is made once, in a
# folder beside it that is renamed into place when complete, so that a run cut short leaves no
# half root behind; remove it to start afresh. Its mounts (/proc, /sys, /dev, a fresh /tmp and
# /run, the checkout) live in a mount namespace of this script's own and go with it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

release=${1:?usage: debian-root.sh 12|13 [CTEST ARGS...]}
shift
case $release in
12) suite=bookworm ;;
13) suite=trixie ;;
*)
    echo "debian-root.sh: Debian $release is not one of the releases padx42 is built on (12, 13)" >&2
    exit 2
    ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: a Debian $release root needs root (debootstrap, chroot, mounts)" >&2
    exit 0
fi
root=${PADX42_DEBIAN_ROOT:-/var/cache/padx42/debian$release}
mirror=http://deb.debian.org/debian
ready=$root/etc/padx42-root-ready
start=$(date +%s)

# One run at a time in a root: a second waits for the first.
mkdir -p "$(dirname "$root")"
exec 8>"$root.lock"
flock -n 8 || { echo "== waiting for another run in $root" >&2; flock 8; }

if [ ! -e "$ready" ]; then
    if ! command -v debootstrap >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
            >/dev/null
    fi
    new=$root.new
    rm -rf "$new"
    echo "== making a Debian $release ($suite) root in $root"
    debootstrap --variant=minbase --include=ca-certificates "$suite" "$new" "$mirror" \
        >"$new.log" 2>&1 || { tail -n 20 "$new.log" >&2; exit 1; }
    cat >"$new/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb http://deb.debian.org/debian-security $suite-security main
EOF
    # No daemon of a package starts in the root.
    printf '#!/bin/sh\nexit 101\n' >"$new/usr/sbin/policy-rc.d"
    chmod 0755 "$new/usr/sbin/policy-rc.d"
    date -u +%FT%TZ >"$new/etc/padx42-root-ready"
    rm -rf "$root"
    mv "$new" "$root"
    rm -f "$new.log"
    echo "   made in $(($(date +%s) - start)) s"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# Inside, the Qt asked for here (none: the release's own) and the build folders that go with it.
prelude='source "$PADX42_ROOT/scripts/lib/common.sh"
export PADX42_BUILD=$PADX42_ROOT/build-debian$RELEASE$PADX42_QT_SUFFIX
export PADX42_PKG_BUILD=$PADX42_ROOT/build-pkg-debian$RELEASE$PADX42_QT_SUFFIX
'
if [ "${1:-}" = --run ]; then
    shift
    inner=$prelude'cd "$PADX42_ROOT" && exec "$@"'
else
    inner=$prelude$(
    cat <<'EOF'
set -euo pipefail
cd "$PADX42_ROOT"
apt-get update -qq
scripts/setup
qtdev=qtbase5-dev
[ "$PADX42_QT" = 5 ] || qtdev=qt6-base-dev
echo "== Debian $(cat /etc/debian_version), Qt $(dpkg-query -W -f='${Version}' "$qtdev"), $(g++ --version | head -n1), $(cmake --version | head -n1), in $PADX42_BUILD"
cmake -S . -B "$PADX42_BUILD" -DPADX42_WERROR=ON -DPADX42_QT="$PADX42_QT" >/dev/null
cmake --build "$PADX42_BUILD" -j "$PADX42_JOBS"
cd "$PADX42_BUILD"
ctest --output-on-failure -j "$PADX42_JOBS" --timeout 600 -LE '^(e2e|desktop|browser|js|soak)$' "$@"
EOF
    )
fi
# In a mount namespace of its own, whatever is mounted here ends with this script. The root
# becomes the namespace's own root (pivot_root), not a chroot: the kernel refuses user
# namespaces, which tests make, to a process that is chrooted.
status=0
unshare --mount --propagation private -- bash -euo pipefail -c '
    r=$1 src=$2
    shift 2
    mount --bind "$r" "$r"
    mount -t proc proc "$r/proc"
    mount --rbind /sys "$r/sys"
    mount --rbind /dev "$r/dev"
    mount -t tmpfs -o mode=1777 tmp "$r/tmp"
    mount -t tmpfs -o mode=0755 run "$r/run"
    mkdir -p "$r$src" "$r/.padx42-host"
    mount --bind "$src" "$r$src"
    cd "$r"
    pivot_root . .padx42-host
    cd /
    umount -l /.padx42-host
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive "$@"
' _ "$root" "$PADX42_ROOT" PADX42_ROOT="$PADX42_ROOT" RELEASE="$release" \
    PADX42_JOBS="$PADX42_JOBS" PADX42_QT="$PADX42_QT_ASKED" bash -c "$inner" _ "$@" || status=$?
echo "== Debian $release: exit status $status, in $(($(date +%s) - start)) s"
exit "$status"
