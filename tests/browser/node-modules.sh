# Sourced by the page tests: puts the test-only npm packages (package-lock.json beside this file)
# into $1 and exports PADX42_NODE_MODULES. Installs only when the lock file changed; one install
# at a time. Exits 77 when node or npm is missing or the registry cannot be reached.

padx42_node_modules() {
    local dir=$1 here
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    command -v node >/dev/null || { echo "SKIP: node is not installed (apt-get install nodejs)"; exit 77; }
    command -v npm >/dev/null || { echo "SKIP: npm is not installed (apt-get install npm)"; exit 77; }
    mkdir -p "$dir"
    (
        flock 9
        if ! cmp -s "$here/package-lock.json" "$dir/package-lock.json" \
            || [ ! -d "$dir/node_modules/ws" ] || [ ! -d "$dir/node_modules/playwright-core" ] \
            || [ ! -d "$dir/node_modules/puppeteer-core" ]; then
            cp "$here/package.json" "$here/package-lock.json" "$dir/"
            # No install scripts: the drivers must never fetch a browser of their own.
            if ! (cd "$dir" && timeout 120 npm ci --ignore-scripts --no-audit --no-fund \
                    --loglevel=error >npm.log 2>&1); then
                cat "$dir/npm.log"
                rm -f "$dir/package-lock.json"
                exit 77
            fi
        fi
    ) 9>"$dir/.lock" || { echo "SKIP: npm ci of tests/browser/package-lock.json failed"; exit 77; }
    export PADX42_NODE_MODULES=$dir/node_modules
}
