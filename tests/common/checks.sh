# Shared by the shell tests that report check by check: each prints "ok - ..." or "FAIL - ...",
# and $failures counts the failed ones (the script's exit code, at most 125).
failures=0
ok() { echo "ok - $*"; }
fail() {
    echo "FAIL - $*"
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
