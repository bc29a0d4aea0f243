#!/usr/bin/env bash
# Runs one of the page tests: js (the client module against a stub service, under node) or page
# (the demo page in Debian's headless Chromium against the real program on the virtual pad, in
# a network namespace of its own where the machine allows one).
#
#   tests/browser/run.sh js|page WORKDIR
#
# WORKDIR (in the build tree) takes the npm packages and the page test's screenshots. Exits 77
# when node, npm, the packages or chromium cannot be had.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
mode=${1:?js or page}
work=${2:?work folder}
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
    echo "SKIP: the page tests need node 20 or later (found: $(node --version 2>/dev/null || echo none))"
    exit 77
fi
source "$here/node-modules.sh"
padx42_node_modules "$work/npm"

case $mode in
js)
    exec timeout 120 node --test --test-timeout=30000 "$here/client.test.mjs"
    ;;
page)
    chromium=${PADX42_CHROMIUM:-/usr/bin/chromium}
    if [ ! -x "$chromium" ]; then
        echo "SKIP: $chromium not found (apt-get install chromium, see scripts/setup)"
        exit 77
    fi
    export PADX42_CHROMIUM=$chromium PADX42_ARTIFACTS=$work/screenshots PADX42_ROOT=$root
    mkdir -p "$PADX42_ARTIFACTS"
    exec timeout 180 bash "$root/tests/e2e/isolated.sh" \
        node --test --test-timeout=150000 "$here/page.test.mjs"
    ;;
*)
    echo "usage: run.sh js|page WORKDIR" >&2
    exit 64
    ;;
esac
