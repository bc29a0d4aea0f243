#!/usr/bin/env bash
# Runs one of the page tests: js (the client module against a stub service, under node), page
# (the demo page in Debian's headless Chromium against the real program on the virtual pad, in
# a network namespace of its own where the machine allows one), sites (the demo page from
# public-looking https sites in Chromium, also in a mount namespace where Chromium's policy
# folder is the test's own), firefox (the demo page in Debian's Firefox ESR) or wait (the client
# with the service not running, waiting for it and for the pad, and letting go, in both).
#
#   tests/browser/run.sh js|page|sites|firefox|wait WORKDIR
#
# WORKDIR (in the build tree) takes the npm packages and the page tests' screenshots. Exits 77
# when node, npm, the packages or the browser cannot be had.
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

need_browser() {
    if [ ! -x "$1" ]; then
        echo "SKIP: $1 not found (apt-get install $2, see scripts/setup)"
        exit 77
    fi
}
# The site tests take no lock on port 12349: they always run in a network namespace of their own.
need_netns() {
    unshare --net true 2>/dev/null || unshare --net --map-root-user true 2>/dev/null || {
        echo "SKIP: no network namespace can be made here (root, or user namespaces, are needed)"
        exit 77
    }
}
need_openssl() {
    command -v openssl >/dev/null || { echo "SKIP: openssl is not installed (see scripts/setup)"; exit 77; }
}

case $mode in
js)
    # A test that hangs fails under its own name after its own time-out (15 s; a subtest after
    # its own), and the file ends once the rest have run, whatever the hung one left open. No
    # --test-timeout: node 20 applies it to each file as a whole.
    exec timeout 150 node --test --test-force-exit "$here/client.test.mjs" "$here/waiting.test.mjs" \
        "$here/package.test.mjs" "$here/closes.test.mjs"
    ;;
page)
    chromium=${PADX42_CHROMIUM:-/usr/bin/chromium}
    need_browser "$chromium" chromium
    export PADX42_CHROMIUM=$chromium PADX42_ARTIFACTS=$work/screenshots PADX42_ROOT=$root
    mkdir -p "$PADX42_ARTIFACTS"
    exec timeout 180 bash "$root/tests/e2e/isolated.sh" \
        node --test --test-timeout=150000 "$here/page.test.mjs"
    ;;
sites)
    chromium=${PADX42_CHROMIUM:-/usr/bin/chromium}
    need_browser "$chromium" chromium
    need_openssl
    need_netns
    export PADX42_CHROMIUM=$chromium PADX42_ARTIFACTS=$work/screenshots PADX42_ROOT=$root
    mkdir -p "$PADX42_ARTIFACTS"
    run=(node --test --test-timeout=200000 "$here/sites.test.mjs")
    # Chromium reads managed policies from /etc/chromium/policies. The test gets a copy of
    # /etc/chromium, with a policy folder of its own, mounted over it in a mount namespace: the
    # real /etc is never written, and a policy installed on this machine does not leak in.
    etc=$work/chromium-etc
    rm -rf "$etc"
    if [ -d /etc/chromium ] && mkdir -p "$etc" && cp -a /etc/chromium/. "$etc/" \
        && rm -rf "$etc/policies" && mkdir -p "$etc/policies"; then
        for flags in "--net --mount" "--net --mount --map-root-user"; do
            # shellcheck disable=SC2086
            if unshare $flags sh -c 'mount --bind "$1" /etc/chromium' sh "$etc" 2>/dev/null; then
                export PADX42_CHROMIUM_POLICIES=$etc/policies
                # shellcheck disable=SC2086
                exec timeout 240 unshare $flags sh -c \
                    'ip link set lo up 2>/dev/null; mount --bind "$1" /etc/chromium && shift && exec "$@"' \
                    sh "$etc" "${run[@]}"
            fi
        done
    fi
    exec timeout 240 bash "$root/tests/e2e/isolated.sh" "${run[@]}"
    ;;
firefox)
    firefox=${PADX42_FIREFOX:-/usr/bin/firefox-esr}
    need_browser "$firefox" firefox-esr
    need_openssl
    need_netns
    export PADX42_FIREFOX=$firefox PADX42_ARTIFACTS=$work/screenshots PADX42_ROOT=$root
    mkdir -p "$PADX42_ARTIFACTS"
    exec timeout 180 bash "$root/tests/e2e/isolated.sh" \
        node --test --test-timeout=150000 "$here/firefox.test.mjs"
    ;;
wait)
    chromium=${PADX42_CHROMIUM:-/usr/bin/chromium}
    firefox=${PADX42_FIREFOX:-/usr/bin/firefox-esr}
    need_browser "$chromium" chromium
    need_browser "$firefox" firefox-esr
    need_openssl
    need_netns
    export PADX42_CHROMIUM=$chromium PADX42_FIREFOX=$firefox PADX42_ARTIFACTS=$work/screenshots PADX42_ROOT=$root
    mkdir -p "$PADX42_ARTIFACTS"
    exec timeout 240 bash "$root/tests/e2e/isolated.sh" \
        node --test --test-timeout=200000 "$here/wait.test.mjs"
    ;;
*)
    echo "usage: run.sh js|page|sites|firefox|wait WORKDIR" >&2
    exit 64
    ;;
esac
