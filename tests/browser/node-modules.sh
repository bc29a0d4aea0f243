# Sourced by the page tests: puts the test-only npm packages (package-lock.json beside this file)
# into $1 and exports PADX42_NODE_MODULES. Installs when the lock file changed or when any package
# that it lists is not installed whole (see check-node-modules.cjs); one install at a time. Exits
# 77 when node or npm is missing or the registry cannot be reached, 1 when an install that ran
# still leaves the packages wrong.

padx42_node_modules() {
    local dir=$1 here status
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    command -v node >/dev/null || { echo "SKIP: node is not installed (apt-get install nodejs)"; exit 77; }
    command -v npm >/dev/null || { echo "SKIP: npm is not installed (apt-get install npm)"; exit 77; }
    mkdir -p "$dir"
    (
        flock 9
        if cmp -s "$here/package-lock.json" "$dir/package-lock.json" &&
            node "$here/check-node-modules.cjs" "$dir" >"$dir/check.log" 2>&1; then
            exit 0
        fi
        [ -f "$dir/package-lock.json" ] && sed 's/^/reinstalling: /' "$dir/check.log"
        # Nothing of an earlier install is trusted: npm ci starts from an empty node_modules.
        rm -rf "$dir/node_modules" "$dir/package-lock.json"
        cp "$here/package.json" "$here/package-lock.json" "$dir/"
        # No install scripts: playwright-core must never fetch a browser of its own. Few and short
        # retries: where the registry is out of reach, npm says so in seconds rather than minutes.
        (cd "$dir" && timeout 120 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
            --fetch-retries=1 --fetch-retry-mintimeout=1000 --fetch-retry-maxtimeout=2000 \
            --fetch-timeout=15000 >npm.log 2>&1)
        status=$?
        if [ "$status" -ne 0 ]; then
            rm -rf "$dir/node_modules" "$dir/package-lock.json"
            [ "$status" -eq 124 ] && echo "npm ci did not finish in 120 s" >>"$dir/npm.log"
            if [ "$status" -eq 124 ] || grep -E -q 'E(NOTFOUND|AI_AGAIN|CONNREFUSED|CONNRESET|TIMEDOUT|NETUNREACH|HOSTUNREACH)|network|proxy|FETCH_ERROR' \
                "$dir/npm.log"; then
                echo "SKIP: the npm registry cannot be reached, so the page tests' packages" \
                    "cannot be installed:"
                sed 's/^/  npm: /' "$dir/npm.log" | head -20
                exit 77
            fi
            echo "FAIL: npm ci of tests/browser/package-lock.json failed:"
            sed 's/^/  npm: /' "$dir/npm.log"
            exit 1
        fi
        if ! node "$here/check-node-modules.cjs" "$dir"; then
            rm -rf "$dir/node_modules" "$dir/package-lock.json"
            echo "FAIL: npm ci succeeded, yet the packages above are not as package-lock.json lists them"
            exit 1
        fi
    ) 9>"$dir/.lock"
    status=$?
    [ "$status" -eq 0 ] || exit "$status"
    export PADX42_NODE_MODULES=$dir/node_modules
}
