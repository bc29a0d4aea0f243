// The demo page served from public-looking web sites in Debian's headless Chromium, against the
// real padx42 on the virtual pad. Chromium holds a page from a public address to the signer's
// permission before it lets it reach this machine's loopback address (Local Network Access),
// and lets only secure pages ask. Here https://shop.example and https://other.example (a
// self-signed certificate) are served from loopback, which Chromium is told to treat as a public
// address. Run by tests/browser/run.sh sites, in network and mount namespaces of its own:
// PADX42_CHROMIUM_POLICIES is then a folder that Chromium sees as /etc/chromium/policies.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { certificate, demoStatus, pageAccess, referenceImage, serveDemo, serviceConfig, signOnDemo,
    startService, stopService, until, openWatch, settings } from "./fixture.mjs";

const { env, require } = settings("PADX42_CHROMIUM", "PADX42_ORIGIN_SERVICE");
const { chromium } = require("playwright-core");
const shots = env.PADX42_ARTIFACTS;
// The service that refuses origins, on a port of its own.
const REFUSING_PORT = 12350;

// A page on other.example that embeds the demo from shop.example, with or without delegating
// the permission to it.
const framePage = (url) => `<!doctype html><title>other.example</title>
<iframe id="demo" src="https://shop.example:${url.port}/demo/" width="900" height="700"
  ${url.searchParams.has("allow") ? 'allow="local-network-access; loopback-network"' : ""}></iframe>`;

// A page whose wait for the signer's answer ends soon, with the prompt still open: it records
// what it is told, and whether the client then connects by itself.
const unansweredPage = `<!doctype html><title>shop.example</title><script type="module">
import { connect } from "/clients/js/padx42.js";
window.steps = [];
try {
    await connect(undefined, { permissionTimeout: 1500, onPermission: ({ state }) => steps.push(state) });
    steps.push("connected at once");
} catch (e) {
    steps.push(e.code);
    if (e.connection) {
        const pad = await e.connection;
        steps.push("connected " + pad.protocol);
        await pad.close();
        steps.push("closed");
    }
}
</script>`;

// A virtual display: {name, child}, or null where Xvfb is not installed.
async function startXvfb() {
    // -noreset: an X server resets when its last client leaves, and refuses clients meanwhile.
    const child = spawn("Xvfb",
        ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    let number = "";
    const ready = await new Promise((resolve) => {
        child.on("error", () => resolve(false));
        child.on("exit", () => resolve(false));
        child.stdio[3].on("data", (d) => {
            number += d;
            if (number.includes("\n"))
                resolve(true);
        });
        setTimeout(() => resolve(false), 10000);
    });
    if (!ready) {
        child.kill();
        return null;
    }
    return { name: `:${number.trim()}`, child };
}

test("the demo page from public web sites in Chromium", async (t) => {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-sites-"));
    const tls = certificate(runtime, ["shop.example", "other.example"]);
    const site = await serveDemo({ tls, routes: { "/frame.html": framePage, "/unanswered.html": unansweredPage } });
    const shop = `https://shop.example:${site.port}`;
    const other = `https://other.example:${site.port}`;
    const plain = await serveDemo();
    const reference = referenceImage(runtime);

    // Every port of the sites is a public address to Chromium; the names lead to loopback.
    const launch = (more = {}) => chromium.launch({
        executablePath: env.PADX42_CHROMIUM,
        headless: true,
        ...more,
        args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--no-first-run",
               "--host-resolver-rules=MAP shop.example 127.0.0.1, MAP other.example 127.0.0.1",
               `--ip-address-space-overrides=127.0.0.1:${site.port}=public,127.0.0.1:${plain.port}=public`],
        timeout: 30000,
    });
    const browsers = [await launch()];
    const browser = browsers[0];
    let service = null;
    let refusing = null;
    t.after(async () => {
        for (const b of browsers)
            await b.close();
        for (const s of [site, plain])
            s.server.close();
        await stopService(service);
        await stopService(refusing);
        fs.rmSync(runtime, { recursive: true, force: true });
    });
    // The administrator lists both sites; the refusing service below lists neither.
    service = await startService(runtime, [shop, other]);
    const padWatch = await openWatch(service.socketPath);

    // A fresh profile for each case, so no permission carries over; pageerror must stay empty.
    // A case's pages are closed after it even when it fails, so they cannot hold the service.
    const pageErrors = [];
    const contexts = [];
    t.afterEach(async () => {
        for (const c of contexts.splice(0))
            await c.close().catch(() => {});
    });
    const open = async (url, { grant = null, within = browser } = {}) => {
        const context = await within.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1000, height: 900 } });
        contexts.push(context);
        if (grant)
            await context.grantPermissions(["local-network-access"], { origin: grant });
        const page = await context.newPage();
        page.on("pageerror", (e) => pageErrors.push(e.message));
        await page.goto(url);
        return { context, page };
    };
    const settled = async (page, what = "the page's verdict", timeout = 10000) => {
        await until(async () => !["connecting", "disconnected"].includes((await demoStatus(page))[0]),
            what, timeout);
        return demoStatus(page);
    };
    const helpText = (page) => page.evaluate(() => document.getElementById("help-text").textContent);

    await t.test("permission granted: signs, pixel for pixel", async () => {
        const { context, page } = await open(`${shop}/demo/`, { grant: shop });
        assert.deepEqual(await pageAccess(page), { secure: true, local: false, framed: false, frameAllows: true,
            permission: "granted",
            permissionName: "loopback-network", asks: true, canReach: true });
        await signOnDemo(page, service, padWatch, reference);
        await page.screenshot({ path: path.join(shots, "sites-1-granted.png"), fullPage: true });
        await context.close();
    });

    await t.test("permission denied: blocked, and told how to allow it", async () => {
        // A browser of its own, so that the refusal cannot reach the other cases.
        const denying = await launch();
        browsers.push(denying);
        const { context, page } = await open("about:blank", { within: denying });
        const session = await denying.newBrowserCDPSession();
        const { targetInfos } = await session.send("Target.getTargets");
        const { browserContextId } = targetInfos.find((i) => i.type === "page" && i.url === "about:blank");
        for (const name of ["local-network-access", "loopback-network"])
            await session.send("Browser.setPermission", { permission: { name }, setting: "denied",
                origin: shop, browserContextId });
        const began = Date.now();
        await page.goto(`${shop}/demo/`);
        assert.deepEqual(await settled(page), ["error", "Blocked by the browser", "blocked"]);
        assert.ok(Date.now() - began < 5000, "told at once, not after a time-out");
        assert.match(await helpText(page), /address bar/);
        assert.deepEqual(await pageAccess(page), { secure: true, local: false, framed: false, frameAllows: true,
            permission: "denied",
            permissionName: "loopback-network", asks: true, canReach: false });
        assert.ok(await page.locator("#help-service").isHidden(), "no advice to start the service");
        await page.screenshot({ path: path.join(shots, "sites-2-blocked.png"), fullPage: true });
        await context.close();
    });

    await t.test("the signer allows after the old 5 s time-out: signs", async (tt) => {
        // Headless Chromium answers every prompt "no" at once; a headed one on a virtual
        // display holds the page's connection while the prompt is up, as for a signer.
        const display = await startXvfb();
        if (!display) {
            tt.skip("no Xvfb (apt-get install xvfb): a headed browser is needed for a prompt");
            return;
        }
        const headed = await launch({ headless: false, env: { ...env, DISPLAY: display.name } });
        browsers.push(headed);
        t.after(() => display.child.kill());
        const { context, page } = await open(`${shop}/demo/`, { within: headed });
        await until(async () => (await demoStatus(page))[0] === "asking", "the page to ask");
        assert.match(await page.locator("#help-title").textContent(), /Allow access in your browser's prompt/);
        await page.screenshot({ path: path.join(shots, "sites-2-asking.png"), fullPage: true });
        await new Promise((r) => setTimeout(r, 6000));
        assert.equal((await demoStatus(page))[0], "asking", "still waiting for the answer");
        await context.grantPermissions(["local-network-access"], { origin: shop });
        await signOnDemo(page, service, padWatch, reference);
        await context.close();

        // The wait ends with the prompt still open: told so, not "blocked"; allowed later, the
        // client connects by itself.
        const asked = await open(`${shop}/unanswered.html`, { within: headed });
        const steps = () => asked.page.evaluate(() => window.steps);
        await until(async () => (await steps()).includes("unanswered"), "the wait to end", 8000);
        await new Promise((r) => setTimeout(r, 300));
        assert.deepEqual(await steps(), ["prompt", "unanswered", "unanswered"]);
        await asked.context.grantPermissions(["local-network-access"], { origin: shop });
        await until(async () => (await steps()).includes("closed"), "the connection made by itself");
        assert.deepEqual(await steps(), ["prompt", "unanswered", "unanswered", "granted", "connected 2", "closed"]);
        await asked.context.close();
    });

    await t.test("plain http from a public site: insecure, serve it over https", async () => {
        const { context, page } = await open(`http://shop.example:${plain.port}/demo/`);
        assert.deepEqual(await settled(page), ["error", "Page not secure", "insecure"]);
        const access = await pageAccess(page);
        assert.deepEqual([access.secure, access.local, access.canReach], [false, false, false]);
        assert.match(await helpText(page), /https/);
        await context.close();
    });

    await t.test("an iframe on another site without allow: blocked", async () => {
        const began = Date.now();
        const { page } = await open(`${other}/frame.html`);
        await until(async () => page.frames().length === 2, "the frame");
        const frame = page.frames()[1];
        assert.deepEqual(await settled(frame), ["error", "Blocked by the browser", "blocked"]);
        assert.ok(Date.now() - began < 5000, "told at once, not after a time-out");
        assert.ok(await page.frameLocator("#demo").locator("#help").isVisible());
        const access = await pageAccess(frame);
        assert.deepEqual([access.framed, access.frameAllows, access.canReach], [true, false, false]);
        // Not the signer's to fix: the embedding page's allow= is named, for its developer.
        assert.match(await helpText(frame), /inside another site's page/);
        assert.doesNotMatch(await helpText(frame), /address bar/);
        assert.match(await frame.evaluate(() => document.getElementById("log").textContent),
            /allow="local-network-access; loopback-network"/);
    });

    await t.test("an iframe with allow, the parent site granted: signs", async () => {
        const { context, page } = await open(`${other}/frame.html?allow`, { grant: other });
        await until(async () => page.frames().length === 2, "the frame");
        await signOnDemo(page.frames()[1], service, padWatch, reference);
        await context.close();
    });

    await t.test("a site the service does not serve: origin, told why", async () => {
        // It serves https://shop.example on its default port alone: the page, from another port
        // of that host, only looks like it.
        refusing = spawn(env.PADX42_ORIGIN_SERVICE, [String(REFUSING_PORT), "https://shop.example"], {
            env: { ...env, QT_QPA_PLATFORM: "offscreen", XDG_RUNTIME_DIR: runtime },
            stdio: ["ignore", "ignore", "pipe"] });
        const svc = { child: refusing, log: "", exited: false };
        refusing.stderr.on("data", (d) => { svc.log += d; });
        refusing.on("exit", () => { svc.exited = true; });
        refusing = svc;
        await until(() => svc.log.includes(`listening on port ${REFUSING_PORT}`), "the refusing service");
        const { context, page } = await open(`${shop}/demo/?url=ws://127.0.0.1:${REFUSING_PORT}`, { grant: shop });
        assert.deepEqual(await settled(page), ["error", "Site not allowed", "origin"]);
        assert.match(await helpText(page), /administrator/);
        await until(() => svc.log.includes(`refused page from origin "${shop}"`), "the service's log line");
        await page.screenshot({ path: path.join(shots, "sites-3-origin.png"), fullPage: true });
        await context.close();
    });

    await t.test("the package's policy file: signs with no permission given", async (tt) => {
        const policies = env.PADX42_CHROMIUM_POLICIES;
        if (!policies) {
            tt.skip("no mount namespace here: /etc/chromium/policies cannot be replaced for the test");
            return;
        }
        // Without the policy the site is refused (headless Chromium answers the prompt no).
        {
            const { context, page } = await open(`${shop}/demo/`);
            assert.equal((await settled(page))[2], "blocked");
            await context.close();
        }
        const managed = path.join(policies, "managed");
        fs.mkdirSync(managed, { recursive: true });
        // The policy the service writes for a file that lists the shop (as root, into /etc).
        const policy = execFileSync(env.PADX42_BINARY, ["--browser-policy"],
            { env: { ...env, PADX42_CONFIG: serviceConfig(runtime, [shop], "policy.conf") } });
        fs.writeFileSync(path.join(managed, "padx42.json"), policy);
        const withPolicy = await launch();
        browsers.push(withPolicy);
        const { context, page } = await open(`${shop}/demo/`, { within: withPolicy });
        assert.equal(await page.evaluate(async () =>
            (await navigator.permissions.query({ name: "loopback-network" })).state), "granted");
        await signOnDemo(page, service, padWatch, reference);
        await context.close();
        // Another site is not let through by it.
        const second = await open(`${other}/demo/`, { within: withPolicy });
        assert.equal((await settled(second.page))[2], "blocked");
        await second.context.close();
    });

    assert.deepEqual(pageErrors, []);
    assert.doesNotMatch(service.log, /ERROR: AddressSanitizer|runtime error:/);
});
