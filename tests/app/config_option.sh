#!/usr/bin/env bash
# padx42 --config FILE, the real program: --check and the running service name the file they
# read and serve its origins; the option wins over PADX42_CONFIG; a relative path is the file in
# the folder it was given from. Run in a network namespace of its own (isolated.sh): the service
# listens on port 12349. Usage: config_option.sh PADX42
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../common/wait.sh"
padx42=${1:?usage: config_option.sh PADX42}

work=$(mktemp -d /tmp/padx42-config.XXXXXX)
service=""
cleanup() {
    if [ -n "$service" ]; then
        kill "$service" 2>/dev/null
        wait "$service" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work
mkdir -p "$work/dev"
printf '[web]\nallowed-origins=https://dev.example:8443\n' >"$work/dev/padx42.conf"
printf '[web]\nallowed-origins=https://other.example\n' >"$work/other.conf"

echo "== --check"
out=$(cd "$work/dev" && PADX42_CONFIG=$work/other.conf "$padx42" --config padx42.conf --check 2>&1)
check "--check names the file given, made absolute" grep -qx "config file: *$work/dev/padx42.conf" <<<"$out"
check "... and serves its origins, not PADX42_CONFIG's" \
    grep -qx "allowed origins: *https://dev.example:8443 (from the file)" <<<"$out"
out=$(PADX42_CONFIG=$work/other.conf "$padx42" --check 2>&1)
check "without the option, PADX42_CONFIG's file" grep -qx "config file: *$work/other.conf" <<<"$out"
out=$("$padx42" --config="$work/missing.conf" --check 2>&1)
check "a file that is not there is named" \
    grep -q "config file: *$work/missing.conf" <<<"$out"
out=$("$padx42" --config 2>&1)
check "--config without a file: exit 64 and why" test "$?:$(head -n1 <<<"$out")" = "64:padx42: --config needs a file: --config FILE"

echo "== the service"
"$padx42" --config "$work/dev/padx42.conf" >"$work/log" 2>&1 &
service=$!
wait_until 15 grep -q "Chatserver listening on port 12349" "$work/log"
check "the service's log names the file it read" \
    grep -q "allowed origins: https://dev.example:8443 (from $work/dev/padx42.conf)" "$work/log"
printf '[web]\nallowed-origins=https://dev.example:9443\n' >"$work/dev/padx42.conf"
wait_until 5 grep -q "allowed origins: https://dev.example:9443 (from $work/dev/padx42.conf)" "$work/log"
check "... and reads it again when it changes" \
    grep -q "allowed origins: https://dev.example:9443 (from $work/dev/padx42.conf)" "$work/log"
if [ $failures -eq 0 ]; then echo "config_option: all checks passed"; else echo "config_option: $failures failed"; fi
exit $((failures > 125 ? 125 : failures))
