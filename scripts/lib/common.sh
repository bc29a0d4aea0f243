# Shared by the scripts: where the sources and the build live, and the Debian packages that
# building, testing and running need.
PADX42_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PADX42_JOBS=${PADX42_JOBS:-$(nproc)}

# padx42_skip REASON: a script that cannot run here says why and exits 0; under scripts/test --all
# the reason is also left in $PADX42_STAGE_SKIP, for the stage's line at the end.
padx42_skip() {
    echo "SKIP: $1"
    if [ -n "${PADX42_STAGE_SKIP:-}" ]; then echo "$1" >"$PADX42_STAGE_SKIP"; fi
    exit 0
}

# The Qt a build uses when none is chosen, 5 or 6: the release's, as cmake/QtChoice.cmake has
# it. Qt 6 on Debian 13, where Qt 5 has had its last open-source release and Plasma runs on Qt 6
# (the cost: some 6 MB more once the first page has come, Qt 6's TLS set-up, docs/development.md,
# Qt 6); Qt 5 on Debian 12, whose Qt 6.4 tray does not follow a host that comes after the first
# icon.
padx42_default_qt() {
    case $(cut -d. -f1 /etc/debian_version 2>/dev/null) in
    13) echo 6 ;;
    *) echo 5 ;;
    esac
}
# PADX42_QT=5 or 6 chooses; every build of the scripts passes it to cmake. A build of the Qt
# that is not the release's default has its own folders, with -qt<N> after their names
# (build-qt6, build-asan-qt6).
# What was asked for, before the default: a script that runs another (scripts/test --debian)
# passes on the choice, not this release's default.
PADX42_QT_ASKED=${PADX42_QT_ASKED-${PADX42_QT:-}}
export PADX42_QT_ASKED
PADX42_QT_DEFAULT=$(padx42_default_qt)
PADX42_QT=${PADX42_QT:-$PADX42_QT_DEFAULT}
case $PADX42_QT in
5 | 6) ;;
*)
    echo "PADX42_QT is $PADX42_QT: 5 or 6" >&2
    exit 2
    ;;
esac
export PADX42_QT
PADX42_QT_SUFFIX=
[ "$PADX42_QT" = "$PADX42_QT_DEFAULT" ] || PADX42_QT_SUFFIX=-qt$PADX42_QT
PADX42_BUILD=${PADX42_BUILD:-$PADX42_ROOT/build$PADX42_QT_SUFFIX}

# The flags of build/ (and build-qt6/), the same for scripts/run and scripts/test, so that the
# one's build is the other's: a build configured with other flags compiles every file again.
PADX42_BUILD_ARGS=(-DPADX42_WERROR=ON -DPADX42_QT="$PADX42_QT")

# Builds the tree in $1 (default: $PADX42_BUILD) with the cmake arguments that follow.
padx42_build() {
    local dir=${1:-$PADX42_BUILD}
    shift || true
    cmake -S "$PADX42_ROOT" -B "$dir" -DPADX42_QT="$PADX42_QT" "$@" >/dev/null
    cmake --build "$dir" -j "$PADX42_JOBS"
}

# What the first signing needs: the service, the virtual pad (its preload library, its control
# tool and its window) and the page tool. scripts/run builds only these; scripts/test the rest.
PADX42_RUN_TARGETS=(padx42 padx42-page virtualpad_preload padx42-vpadctl padx42-vpad-window)

# Configures the tree in $1 as padx42_build does and builds only PADX42_RUN_TARGETS.
padx42_build_for_run() {
    local dir=${1:-$PADX42_BUILD}
    shift || true
    cmake -S "$PADX42_ROOT" -B "$dir" -DPADX42_QT="$PADX42_QT" "$@" >/dev/null
    cmake --build "$dir" -j "$PADX42_JOBS" --target "${PADX42_RUN_TARGETS[@]}"
}
