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
