// The client's truth about a service that is not there, its waits and its letting go, in
// Debian's headless Chromium and Firefox ESR against the real padx42 on the virtual pad. Each
// browser: connect() with the service not running, from every kind of page (this machine, a
// public-looking https site whose name leads to 127.0.0.1, the same site seen as a public
// address with and without the permission); connect({wait}) while the service starts; a signing
// interrupted by the pad's unplugging and restarted on replug; connect({waitForPad}); and a page
// that goes away. Run by tests/browser/run.sh wait (inside tests/e2e/isolated.sh: port 12349 is
// this test's own).
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { certificate, openWatch, pad, serveDemo, settings, startService, startServed, startsServed,
    stopService, strokeCount, until } from "./fixture.mjs";

const { env, require } = settings("PADX42_CHROMIUM", "PADX42_FIREFOX");
const { chromium } = require("playwright-core");
const puppeteer = require("puppeteer-core");

// The page: the client module, and a record of what it was told.
const harness = `<!doctype html><title>wait</title><script type="module">
import * as padx42 from "/clients/js/padx42.js";
window.padx42 = padx42;
window.steps = [];
window.step = (s) => window.steps.push(s);
// connect() with these options; records each onPermission and onWaiting, then how it ended.
window.tryConnect = (options = {}) => padx42.connect(undefined, { ...options,
    onPermission: ({ state }) => step("permission " + state),
    onWaiting: (w) => step("waiting " + w.for + " " + w.reason) }).then((pad) => {
        window.pad = pad;
        step("connected " + pad.protocol);
        for (const type of ["waiting", "restart", "pad"])
            pad.addEventListener(type, (e) => step(type + (e.detail.for ? " " + e.detail.for
                : e.detail.attached !== undefined ? " " + e.detail.attached : "")));
        pad.addEventListener("ink", (e) => { window.inked = (window.inked || 0) + e.detail.points.length; });
        return "connected";
    }, (e) => {
        step("rejected " + e.code + (e.connection ? " with connection" : ""));
        return e.code;
    });
window.ready = true;
</script>`;

const steps = (page) => page.evaluate(() => window.steps.slice());
const ready = (page) => until(() => page.evaluate(() => window.ready === true), "the page's module");

test("a service that is not there, waiting, and letting go, in Chromium and Firefox", async (t) => {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-wait-"));
    const tls = certificate(runtime, ["shop.example"]);
    const routes = { "/wait.html": harness };
    const local = await serveDemo({ routes });
    const mapped = await serveDemo({ tls, routes });
    const publicSite = await serveDemo({ tls, routes });
    const urls = {
        local: `http://127.0.0.1:${local.port}/wait.html`,
        mapped: `https://shop.example:${mapped.port}/wait.html`,
        public: `https://shop.example:${publicSite.port}/wait.html`,
    };
    const origins = [`http://127.0.0.1:${local.port}`, `https://shop.example:${mapped.port}`,
        `https://shop.example:${publicSite.port}`];
    let service = null;
    const browsers = [];
    t.after(async () => {
        for (const b of browsers)
            await b.close().catch(() => {});
        for (const s of [local, mapped, publicSite])
            s.server.close();
        await stopService(service);
        fs.rmSync(runtime, { recursive: true, force: true });
    });

    // shop.example leads to 127.0.0.1 in both browsers. To Chromium, one of its ports is a public
    // address (a signer at a web site); the other stays loopback, as on a developer's box or a till
    // that serves its own page under a name mapped to 127.0.0.1.
    const chromiumBrowser = await chromium.launch({
        executablePath: env.PADX42_CHROMIUM, headless: true, timeout: 30000,
        args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--no-first-run", "--host-resolver-rules=MAP shop.example 127.0.0.1",
               `--ip-address-space-overrides=127.0.0.1:${publicSite.port}=public`],
    });
    browsers.push(chromiumBrowser);
    const firefoxBrowser = await puppeteer.launch({
        browser: "firefox", executablePath: env.PADX42_FIREFOX, headless: true,
        acceptInsecureCerts: true, protocolTimeout: 30000, timeout: 30000,
        extraPrefsFirefox: { "network.dns.localDomains": "shop.example" },
    });
    browsers.push(firefoxBrowser);

    const pageErrors = [];
    // A fresh page: Chromium's in a context of its own (granted the permission when asked).
    const openers = {
        chromium: async (url, { grant = false } = {}) => {
            const context = await chromiumBrowser.newContext({ ignoreHTTPSErrors: true });
            if (grant)
                await context.grantPermissions(["local-network-access"], { origin: new URL(url).origin });
            const page = await context.newPage();
            page.on("pageerror", (e) => pageErrors.push(e.message));
            await page.goto(url);
            await ready(page);
            return { page, close: () => context.close() };
        },
        firefox: async (url) => {
            const page = await firefoxBrowser.newPage();
            // Firefox reports each refused WebSocket as an error of the page: that is the point here.
            page.on("pageerror", (e) => /can.t establish a connection/.test(e.message) || pageErrors.push(e.message));
            await page.goto(url);
            await ready(page);
            return { page, close: () => page.close() };
        },
    };
    const notThere = {
        chromium: [
            ["a page of this machine", urls.local, {}],
            ["a site whose name leads to 127.0.0.1", urls.mapped, {}],
            // Chromium may ask while it connects, and headless Chromium answers its prompt no at
            // once: whichever comes first, the refused connection or that answer, is told (then
            // the permission reads "denied"); never a prompt closed without an answer.
            ["a public site, the signer not asked yet", urls.public, {}, ["unreachable", "blocked"]],
            ["a public site, allowed", urls.public, { grant: true }],
        ],
        firefox: [
            ["a page of this machine", urls.local, {}],
            ["a site whose name leads to 127.0.0.1", urls.mapped, {}],
        ],
    };

    for (const name of ["chromium", "firefox"]) {
        const open = openers[name];
        await t.test(`${name}: the service not running is unreachable from every page, at once`, async () => {
            for (const [what, url, how, codes = ["unreachable"]] of notThere[name]) {
                const { page, close } = await open(url, how);
                try {
                    const began = Date.now();
                    const code = await page.evaluate(() => tryConnect());
                    assert.ok(codes.includes(code), `${what}: ${code}, ${JSON.stringify(await steps(page))}`);
                    assert.ok(Date.now() - began < 3000, `${what}: told within 3 s`);
                    // No prompt closed without an answer, and no promise left that cannot settle.
                    assert.deepEqual(await steps(page), [`rejected ${code}`], what);
                    if (code === "blocked")
                        assert.equal(await page.evaluate(async () => (await padx42.checkAccess()).permission), "denied");
                } finally {
                    await close();
                }
            }
        });

        await t.test(`${name}: connect({wait}) waits for the service, then signs after a replug`, async () => {
            const { page, close } = await open(urls.mapped);
            try {
                await page.evaluate(() => { window.connecting = tryConnect({ wait: true, restartOnReplug: true }); });
                await until(async () => (await steps(page)).length > 0, "the page to wait");
                service = await startService(runtime, origins);
                const padWatch = await openWatch(service.socketPath);
                await until(async () => (await steps(page)).includes("connected 2"), "the connection", 15000);
                assert.deepEqual(await steps(page), ["waiting service unreachable", "connected 2"]);

                // Ink, the pad pulled out and put back: a new, empty signing whose data are
                // exactly the reports played after it.
                let served = startsServed(service);
                await page.evaluate(() => {
                    window.signing = pad.startSign().then((r) => {
                        step(`signed ${r.kind} ${r.points.length}`);
                    }, (e) => step("sign rejected " + e.code));
                });
                await until(() => padWatch.commands().includes(1), "the start command");
                await startServed(service, served);
                for (const [x, y, p] of [[3000, 3000, 0], [4000, 3500, 700], [5000, 3000, 700]])
                    assert.equal(await pad(service.socketPath, `pen ${x} ${y} ${p}`), "ok");
                await until(() => page.evaluate(() => window.inked === 3), "the first ink");
                assert.equal(await pad(service.socketPath, "unplug"), "ok");
                await until(async () => (await steps(page)).includes("pad false"), "the unplugging");
                const starts = padWatch.commands().filter((c) => c === 1).length;
                served = startsServed(service);
                assert.equal(await pad(service.socketPath, "replug"), "ok");
                await until(async () => (await steps(page)).includes("restart"), "the restart");
                await until(() => padWatch.commands().filter((c) => c === 1).length > starts,
                    "the start command again");
                await startServed(service, served);
                assert.match(await pad(service.socketPath, `play ${env.PADX42_STROKES} 200`), /^ok/);
                assert.equal(await pad(service.socketPath, "button OK"), "ok");
                await until(async () => (await steps(page)).some((s) => s.startsWith("signed")), "the signature");
                assert.deepEqual((await steps(page)).slice(2),
                    ["waiting pad", "pad false", "restart", "pad true", `signed signature ${strokeCount()}`]);

                // The page goes away: the next page is served at once. Chromium lets the client
                // send TavoCloseSocket on pagehide, so the pad is closed too; Firefox has closed the
                // page's WebSocket itself by then (1001), and the service keeps the pad open for
                // the next page, as for any page that leaves.
                await page.goto(urls.local);
                await ready(page);
                if (name === "chromium")
                    await until(() => padWatch.events.at(-1) === "closed", "the pad to close", 5000);
                assert.equal(await page.evaluate(() => tryConnect()), "connected");
                await page.evaluate(() => pad.close());
                padWatch.socket.destroy();
            } finally {
                await close();
            }
        });

        await t.test(`${name}: connect({wait, waitForPad}) waits for the pad to be plugged in`, async () => {
            assert.equal(await pad(service.socketPath, "unplug"), "ok");
            const { page, close } = await open(urls.mapped);
            try {
                await page.evaluate(() => { window.connecting = tryConnect({ wait: 20000, waitForPad: true }); });
                await until(async () => (await steps(page)).length > 0, "the page to wait", 5000);
                assert.deepEqual(await steps(page), ["waiting pad not-attached"], "a page served at once");
                assert.equal(await pad(service.socketPath, "replug"), "ok");
                await until(async () => (await steps(page)).includes("connected 2"), "the pad", 5000);
                assert.equal(await page.evaluate(() => pad.padAttached), true);
                await page.evaluate(() => pad.close());
            } finally {
                await close();
            }
            await stopService(service);
            service = null;
        });
    }

    assert.deepEqual(pageErrors, []);
});
