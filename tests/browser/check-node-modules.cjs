// node check-node-modules.cjs DIR: exits 0 when every package that DIR/package-lock.json lists is
// installed whole under DIR/node_modules: its package.json is there with the locked name and
// version, and its entry file exists. An interrupted install can leave a package's folder empty,
// or half filled, beside a lock file that matches; a folder alone proves nothing. Prints one line
// per package that is not right.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const dir = process.argv[2];
if (!dir) {
    console.error("usage: node check-node-modules.cjs DIR");
    process.exit(64);
}

function readJson(file) {
    try {
        return JSON.parse(fs.readFileSync(file, "utf8"));
    } catch (error) {
        return null;
    }
}

// The file that require() or import would load first (main, else index.js); for a package of
// type declarations only, the declarations it names; for a package that only carries a program
// for one platform (esbuild's @esbuild/linux-x64: os and cpu set, no main), that program: bin/
// and the name of its scope. Null when that file is missing.
function entryFile(folder, manifest) {
    let main = typeof manifest.main === "string" ? manifest.main : null;
    if (!main && Array.isArray(manifest.os) && Array.isArray(manifest.cpu)
        && !fs.existsSync(path.join(folder, "index.js")))
        main = path.join("bin", manifest.name.split("/")[0].replace(/^@/, ""));
    if (!main) {
        const types = manifest.types || manifest.typings;
        main = typeof types === "string" && !fs.existsSync(path.join(folder, "index.js")) ? types : "index.js";
    }
    const base = path.join(folder, main);
    for (const candidate of [base, base + ".js", base + ".cjs", base + ".mjs", path.join(base, "index.js")])
        if (fs.existsSync(candidate) && fs.statSync(candidate).isFile())
            return { file: candidate, main };
    return { file: null, main };
}

const lock = readJson(path.join(dir, "package-lock.json"));
if (!lock || typeof lock.packages !== "object") {
    console.log(`no lock file with a "packages" table in ${dir}`);
    process.exit(1);
}
const problems = [];
let checked = 0;
for (const [key, entry] of Object.entries(lock.packages)) {
    if (!key.startsWith("node_modules/") || entry.link)
        continue;
    const folder = path.join(dir, key);
    const name = entry.name || key.slice(key.lastIndexOf("node_modules/") + "node_modules/".length);
    const manifest = readJson(path.join(folder, "package.json"));
    if (!manifest) {
        // Optional packages for other platforms are not installed here.
        if (!entry.optional)
            problems.push(`${key}: no readable package.json`);
        continue;
    }
    ++checked;
    if (manifest.name !== name)
        problems.push(`${key}: package.json names ${manifest.name}, the lock file ${name}`);
    if (manifest.version !== entry.version)
        problems.push(`${key}: version ${manifest.version} installed, ${entry.version} locked`);
    const found = entryFile(folder, manifest);
    if (!found.file)
        problems.push(`${key}: its entry file (${found.main}) is missing`);
}
if (checked === 0 && problems.length === 0)
    problems.push("the lock file lists no installed package");
for (const line of problems)
    console.log(line);
process.exit(problems.length ? 1 : 0);
