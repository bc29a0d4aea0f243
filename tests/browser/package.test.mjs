// The npm package as a shop gets it: npm pack of clients/js (what it holds, its manifest and
// licence), then the example checkout (examples/checkout) built from the packed tarball, as from
// the registry: installed with npm, checked by tsc --strict and bundled by esbuild.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { modules } from "./stubs.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const client = path.join(root, "clients/js");
const npm = (args, cwd) => execFileSync("npm", [...args, "--no-audit", "--no-fund", "--loglevel=error"],
    { cwd, encoding: "utf8", timeout: 60000 });

test("npm pack, and a shop's build from the tarball", { timeout: 60000 }, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-pack-"));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const [packed] = JSON.parse(npm(["pack", "--json", "--pack-destination", dir], client));
    const tarball = path.join(dir, packed.filename);
    const version = fs.readFileSync(path.join(root, "CMakeLists.txt"), "utf8")
        .match(/project\(padx42 VERSION (\d+\.\d+\.\d+)/)[1];

    await t.test("the tarball holds the module, its parts, the declarations, README and LICENSE", () => {
        const modules = fs.readdirSync(path.join(client, "src")).filter((f) => f.endsWith(".js"))
            .map((f) => `src/${f}`);
        assert.ok(modules.length >= 5, "the module's parts");
        assert.deepEqual(packed.files.map((f) => f.path).sort(),
            ["LICENSE", "README.md", "package.json", "padx42.d.ts", "padx42.js", ...modules].sort());
        assert.equal(packed.filename, `padx42-${version}.tgz`);
    });

    await t.test("its manifest is publishable: MIT, not private, the service's version", () => {
        const manifest = JSON.parse(execFileSync("tar", ["-xzOf", tarball, "package/package.json"], { encoding: "utf8" }));
        assert.deepEqual([manifest.name, manifest.version, manifest.license, manifest.private],
            ["padx42", version, "MIT", undefined]);
        const license = execFileSync("tar", ["-xzOf", tarball, "package/LICENSE"], { encoding: "utf8" });
        assert.equal(license, fs.readFileSync(path.join(root, "LICENSE"), "utf8"), "the project's LICENSE");
        assert.match(license, /^MIT License\n\nCopyright \(c\) [\d-]+ padx42 developers\n/);
    });

    await t.test("the example checkout, built from the tarball: npm install, tsc --strict, esbuild", () => {
        const shop = path.join(dir, "shop");
        fs.cpSync(path.join(root, "examples/checkout"), shop, { recursive: true,
            filter: (f) => !/\/(node_modules|dist)(\/|$)/.test(f) });
        // The registry's padx42 is this tarball; the tools come from the tests' own packages.
        const manifest = JSON.parse(fs.readFileSync(path.join(shop, "package.json"), "utf8"));
        manifest.dependencies.padx42 = `file:${tarball}`;
        delete manifest.devDependencies;
        fs.writeFileSync(path.join(shop, "package.json"), JSON.stringify(manifest, null, 2));
        npm(["install", "--offline", "--ignore-scripts"], shop);
        const installed = path.join(shop, "node_modules/padx42");
        assert.ok(fs.lstatSync(installed).isDirectory() && !fs.lstatSync(installed).isSymbolicLink(),
            "a copy of the package, not a link into the checkout");

        try {
            execFileSync(process.execPath, [path.join(modules, "typescript/bin/tsc"), "-p", shop], { encoding: "utf8" });
        } catch (e) {
            assert.fail(`tsc --strict rejects the example:\n${e.stdout}${e.stderr}`);
        }
        const esbuild = path.join(modules, "esbuild/bin/esbuild");
        const meta = path.join(dir, "meta.json");
        execFileSync(esbuild, ["src/checkout.ts", "--bundle", "--format=esm", "--target=es2022",
            "--outfile=dist/checkout.js", `--metafile=${meta}`, "--log-level=error"], { cwd: shop });
        const bundle = fs.readFileSync(path.join(shop, "dist/checkout.js"), "utf8");
        assert.match(bundle, /TavoStartSign/, "the client is in the bundle");
        assert.doesNotMatch(bundle, /from\s*["']padx42["']/, "nothing left to resolve at run time");
        const inputs = Object.keys(JSON.parse(fs.readFileSync(meta, "utf8")).inputs);
        assert.ok(inputs.some((i) => i.startsWith("node_modules/padx42/src/")), inputs.join(" "));
        assert.deepEqual(inputs.filter((i) => !i.startsWith("node_modules/padx42/") && i !== "src/checkout.ts"), [],
            "only the example and the installed package");
    });
});
