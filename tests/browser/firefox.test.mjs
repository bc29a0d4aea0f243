// The demo page in Debian's Firefox ESR, driven over WebDriver BiDi (puppeteer-core), against
// the real padx42 on the virtual pad: from loopback and from a public-looking https site
// (https://shop.example, a self-signed certificate, the name mapped to loopback). Firefox lets
// both reach the service without asking. Run by tests/browser/run.sh firefox (inside
// tests/e2e/isolated.sh, so port 12349 is this test's own).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { certificate, demoStatus, pad, pageAccess, referenceImage, serveDemo, signOnDemo, startService,
    startServed, startsServed, stopService, until, openWatch, settings } from "./fixture.mjs";

const { env, require } = settings("PADX42_FIREFOX", "PADX42_ORIGIN_SERVICE");
const puppeteer = require("puppeteer-core");
const shots = env.PADX42_ARTIFACTS;
const REFUSING_PORT = 12350;

test("the demo page in Firefox ESR", async (t) => {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-firefox-"));
    const site = await serveDemo({ tls: certificate(runtime, ["shop.example"]) });
    const local = await serveDemo();
    const shop = `https://shop.example:${site.port}`;
    const reference = referenceImage(runtime);
    const browser = await puppeteer.launch({
        browser: "firefox",
        executablePath: env.PADX42_FIREFOX,
        headless: true,
        acceptInsecureCerts: true,
        protocolTimeout: 30000,
        timeout: 30000,
        // shop.example is this machine; nothing of Firefox's own goes out.
        extraPrefsFirefox: { "network.dns.localDomains": "shop.example" },
    });
    let service = null;
    let refusing = null;
    t.after(async () => {
        await browser.close();
        site.server.close();
        local.server.close();
        await stopService(service);
        await stopService(refusing);
        fs.rmSync(runtime, { recursive: true, force: true });
    });
    // A list that is set serves exactly its origins: this machine's page is listed as well.
    service = await startService(runtime, [shop, `http://127.0.0.1:${local.port}`]);
    const padWatch = await openWatch(service.socketPath);

    const pageErrors = [];
    const open = async (url) => {
        const page = await browser.newPage();
        page.on("pageerror", (e) => pageErrors.push(e.message));
        await page.goto(url);
        return page;
    };

    const cases = [
        ["from this machine", local.url, "firefox-1-loopback.png"],
        ["from a public-looking https site", `${shop}/demo/`, "firefox-2-site.png"],
    ];
    for (const [name, url, shot] of cases) {
        await t.test(`${name}: signs, pixel for pixel`, async () => {
            const page = await open(url);
            try {
                // Firefox knows the permission's name but lets the page through unasked.
                const access = await pageAccess(page);
                assert.equal(access.asks, false);
                assert.equal(access.canReach, true);
                await signOnDemo(page, service, padWatch, reference);
                await page.screenshot({ path: path.join(shots, shot), fullPage: true });
            } finally {
                await page.close();
            }
        });
    }

    await t.test("Clear: the live ink and the pad's canvas are cleared", async () => {
        const page = await open(local.url);
        try {
            await until(async () => (await demoStatus(page))[0] === "connected", "the page to connect");
            const served = startsServed(service);
            await page.evaluate(() => document.getElementById("start").click());
            await until(() => padWatch.commands().at(-1) === 1, "the start command");
            await startServed(service, served);
            const inked = () => page.evaluate(() => {
                const canvas = document.getElementById("ink");
                const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
                let n = 0;
                for (let i = 3; i < data.length; i += 4)
                    n += data[i] !== 0;
                return [Number(canvas.dataset.points), n];
            });
            for (const [x, y, p] of [[3000, 3000, 0], [4000, 3500, 700], [5000, 3000, 700]])
                assert.equal(await pad(service.socketPath, `pen ${x} ${y} ${p}`), "ok");
            await until(async () => (await inked())[0] === 3, "the ink of three reports");
            assert.ok((await inked())[1] > 100, "the preview shows the ink before any confirm");
            await page.evaluate(() => document.getElementById("clear").click());
            await until(async () => (await inked())[0] === 0, "the clear");
            assert.deepEqual(await inked(), [0, 0]);
            // The pad's own canvas is empty too: a confirm now has nothing drawn.
            assert.equal(await pad(service.socketPath, "button OK"), "ok");
            await until(() => page.evaluate(() => /Nothing was drawn/.test(document.getElementById("hint").textContent)),
                "TavoUnSign");
            await page.evaluate(() => document.getElementById("close").click());
            await until(async () => (await demoStatus(page))[0] === "disconnected", "the page to close");
        } finally {
            await page.close();
        }
    });

    await t.test("a site the service does not serve: origin, told why", async () => {
        // It serves https://shop.example on its default port alone: the page, from another port
        // of that host, only looks like it.
        const child = spawn(env.PADX42_ORIGIN_SERVICE, [String(REFUSING_PORT), "https://shop.example"], {
            env: { ...env, QT_QPA_PLATFORM: "offscreen", XDG_RUNTIME_DIR: runtime },
            stdio: ["ignore", "ignore", "pipe"] });
        refusing = { child, log: "", exited: false };
        child.stderr.on("data", (d) => { refusing.log += d; });
        child.on("exit", () => { refusing.exited = true; });
        await until(() => refusing.log.includes(`listening on port ${REFUSING_PORT}`), "the refusing service");
        const page = await open(`${shop}/demo/?url=ws://127.0.0.1:${REFUSING_PORT}`);
        try {
            await until(async () => (await demoStatus(page))[0] === "error", "the page's verdict");
            assert.deepEqual(await demoStatus(page), ["error", "Site not allowed", "origin"]);
        } finally {
            await page.close();
        }
    });

    assert.deepEqual(pageErrors, []);
    assert.doesNotMatch(service.log, /ERROR: AddressSanitizer|runtime error:/);
});
