# Shared by the scripts: where the sources and the build live, and the Debian packages that
# building, testing and running need.
PADX42_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PADX42_BUILD=${PADX42_BUILD:-$PADX42_ROOT/build}
PADX42_JOBS=${PADX42_JOBS:-$(nproc)}

# Builds the tree in $1 (default: $PADX42_BUILD) with the cmake arguments that follow.
padx42_build() {
    local dir=${1:-$PADX42_BUILD}
    shift || true
    cmake -S "$PADX42_ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$PADX42_JOBS"
}

# What the first signing needs: the service, the virtual pad (its preload library, its control
# tool and its window) and the page tool. scripts/run builds only these; scripts/test the rest.
PADX42_RUN_TARGETS=(padx42 padx42-page virtualpad_preload padx42-vpadctl padx42-vpad-window)

# Configures the tree in $1 as padx42_build does and builds only PADX42_RUN_TARGETS.
padx42_build_for_run() {
    local dir=${1:-$PADX42_BUILD}
    shift || true
    cmake -S "$PADX42_ROOT" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$PADX42_JOBS" --target "${PADX42_RUN_TARGETS[@]}"
}
