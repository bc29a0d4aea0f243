#!/usr/bin/env bash
# Confirm to image in headless Chromium on fresh connections (bench/browser/fresh.mjs).
#   bench/browser/fresh.sh BUILD WORKDIR [SIGNINGS]
# BUILD: a build tree with padx42 and the virtual pad; WORKDIR takes the npm packages of the page
# tests. Exits 77 when node, npm, the packages or Chromium cannot be had.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?build tree}" && pwd)
mkdir -p "${2:?work folder}"
work=$(cd "$2" && pwd)
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
[ "$node_major" -ge 20 ] || { echo "SKIP: node 20 or later is needed"; exit 77; }
[ -x /usr/bin/chromium ] || { echo "SKIP: /usr/bin/chromium not found"; exit 77; }
source "$root/tests/browser/node-modules.sh"
padx42_node_modules "$work/npm"
export PADX42_CHROMIUM=/usr/bin/chromium PADX42_ROOT=$root PADX42_ARTIFACTS=$work \
    PADX42_BINARY=$build/padx42 PADX42_VPAD_PRELOAD=$build/virtualpad/libpadx42-vpad-preload.so \
    PADX42_RENDER=none PADX42_STROKES=$root/virtualpad/strokes/signature.txt \
    PADX42_SIGNINGS=${3:-30}
exec timeout 300 bash "$root/tests/e2e/isolated.sh" node "$here/fresh.mjs"
