#!/usr/bin/env bash
# The tree in another Debian release: a root of that release (debootstrap, from Debian's own
# repositories), kept between runs, with this checkout bound in at its own path. Inside it:
# scripts/setup, a build with -Werror in build-debian<N>/, and the whole suite (ctest).
# scripts/test --debian N runs it. Its builds are the checkout's build-debian<N>/ (PADX42_BUILD
# there) and build-pkg-debian<N>/, with the release's own Qt; PADX42_QT=5 or 6 chooses the Qt
# there, and a Qt that is not the release's default builds in build-debian<N>-qt<Q>/ and
# build-pkg-debian<N>-qt<Q>/ (PADX42_QT=6 scripts/test --debian 12: build-debian12-qt6).
#
#   scripts/lib/debian-root.sh RELEASE [CTEST ARGS...]      RELEASE: 12 or 13
#   scripts/lib/debian-root.sh RELEASE --unit [CTEST ARGS...]
#                                   scripts/setup --unit, and for Qt 5 and Qt 6 (or the one
#                                   PADX42_QT names) a build without optimisation, debug
#                                   information or benchmarks (build-debian<N>-unit-qt<Q>/) and
#                                   the unit-level tests (every label but e2e, desktop, browser,
#                                   js and soak): CI's stage for the other release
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
    padx42_skip "a Debian $release root needs root (debootstrap, chroot, mounts)" >&2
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
# The certificate authorities this machine adds to Debian's own (a local registry's or a proxy's,
# in /usr/local/share/ca-certificates) hold in the root too, so that npm reaches the registry
# from there as it does from here; the root's update-ca-certificates takes them in.
cas=$root/usr/local/share/ca-certificates
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    mkdir -p "$cas"
    for ca in /usr/local/share/ca-certificates/*.crt; do
        cmp -s "$ca" "$cas/$(basename "$ca")" || cp "$ca" "$cas/"
    done
fi

# Inside, the Qt asked for here (none: the release's own) and the build folders that go with it.
prelude='source "$PADX42_ROOT/scripts/lib/common.sh"
export PADX42_BUILD=$PADX42_ROOT/build-debian$RELEASE$PADX42_QT_SUFFIX
export PADX42_PKG_BUILD=$PADX42_ROOT/build-pkg-debian$RELEASE$PADX42_QT_SUFFIX
'
case "${1:-}" in
--run)
    shift
    inner=$prelude'cd "$PADX42_ROOT" && exec "$@"'
    ;;
--unit)
    shift
    inner=$prelude$(
    cat <<'EOF'
set -euo pipefail
cd "$PADX42_ROOT"
update-ca-certificates >/dev/null 2>&1 || true
qts=(5 6)
[ -z "$PADX42_QT_ASKED" ] || qts=("$PADX42_QT_ASKED")
apt-get update -qq
scripts/setup --unit --qt "$([ ${#qts[@]} -gt 1 ] && echo both || echo "${qts[0]}")"
status=0
for q in "${qts[@]}"; do
    build=$PADX42_ROOT/build-debian$RELEASE-unit-qt$q
    qtdev=qtbase5-dev
    [ "$q" = 5 ] || qtdev=qt6-base-dev
    echo "== Debian $(cat /etc/debian_version), Qt $(dpkg-query -W -f='${Version}' "$qtdev"), $(g++ --version | head -n1), $(cmake --version | head -n1), in $build"
    cmake -S . -B "$build" -DPADX42_WERROR=ON -DPADX42_QT="$q" -DPADX42_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_C_FLAGS_RELEASE=-O0 \
        >/dev/null
    cmake --build "$build" -j "$PADX42_JOBS"
    (cd "$build" && ctest --output-on-failure -j "$PADX42_JOBS" --timeout 600 \
        -LE '^(e2e|desktop|browser|js|soak)$' "$@") || status=1
done
exit $status
EOF
    )
    ;;
*)
    inner=$prelude$(
    cat <<'EOF'
set -euo pipefail
cd "$PADX42_ROOT"
update-ca-certificates >/dev/null 2>&1 || true
apt-get update -qq
scripts/setup
qtdev=qtbase5-dev
[ "$PADX42_QT" = 5 ] || qtdev=qt6-base-dev
echo "== Debian $(cat /etc/debian_version), Qt $(dpkg-query -W -f='${Version}' "$qtdev"), $(g++ --version | head -n1), $(cmake --version | head -n1), in $PADX42_BUILD"
cmake -S . -B "$PADX42_BUILD" -DPADX42_WERROR=ON -DPADX42_QT="$PADX42_QT" >/dev/null
cmake --build "$PADX42_BUILD" -j "$PADX42_JOBS"
cd "$PADX42_BUILD"
ctest --output-on-failure -j "$PADX42_JOBS" --timeout 600 "$@"
EOF
    )
    ;;
esac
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
        HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive \
        NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt "$@"
' _ "$root" "$PADX42_ROOT" PADX42_ROOT="$PADX42_ROOT" RELEASE="$release" \
    PADX42_JOBS="$PADX42_JOBS" PADX42_QT="$PADX42_QT_ASKED" bash -c "$inner" _ "$@" || status=$?
echo "== Debian $release: exit status $status, in $(($(date +%s) - start)) s"
exit "$status"
