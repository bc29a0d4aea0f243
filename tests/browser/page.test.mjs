// The demo page in Debian's headless Chromium against the real padx42 on the virtual pad: a page
// as a visitor sees it, served from loopback, signed through the pad's control socket. Run by
// tests/browser/run.sh (inside tests/e2e/isolated.sh, so port 12349 is this test's own).
//
// The page speaks today's protocol here (?protocol=1), as a page made for it does: the protocol-2
// page, with its live ink, is signed in tests/browser/sites.test.mjs and firefox.test.mjs.
//
// In order: the service not running, a whole signing whose pixels must match the strokes, the
// unsigned confirm, cancel, a second tab while the first holds the service (of today's
// protocol, and of protocol 2), close, a large message of 3-byte characters, and the service
// going away under a connected page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { comparePixels, pad, serveDemo, startService, startServed, startsServed, until, openWatch,
    settings } from "./fixture.mjs";

const { env, require } = settings("PADX42_CHROMIUM");
const { chromium } = require("playwright-core");
const shots = env.PADX42_ARTIFACTS;

const status = (page) => page.locator("#status").evaluate((e) => [e.dataset.state, e.textContent]);
const logText = (page) => page.locator("#log").textContent();

test("the demo page against padx42 on the virtual pad", async (t) => {
    const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-browser-"));
    const demo = await serveDemo();
    const browser = await chromium.launch({
        executablePath: env.PADX42_CHROMIUM,
        headless: true,
        args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--no-first-run"],
        timeout: 30000,
    });
    let service = null;
    t.after(async () => {
        await browser.close();
        demo.server.close();
        if (service && !service.exited) {
            service.child.kill("SIGTERM");
            await until(() => service.exited, "padx42 to end", 5000).catch(() => service.child.kill("SIGKILL"));
        }
        fs.rmSync(runtime, { recursive: true, force: true });
    });
    const context = await browser.newContext({ viewport: { width: 900, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    const today = `${demo.url}?protocol=1`;
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));

    await t.test("service not running: the page says so and what to do", async () => {
        await page.goto(today);
        await until(async () => (await status(page))[0] === "error", "the error status");
        assert.deepEqual(await status(page), ["error", "Not reachable"]);
        assert.ok(await page.locator("#help").isVisible());
        assert.match(await page.locator("#help-text").textContent(), /Is padx42 running\?/);
        assert.ok(await page.locator("#start").isDisabled());
        await page.screenshot({ path: path.join(shots, "1-unreachable.png"), fullPage: true });
    });

    service = await startService(runtime);
    const padWatch = await openWatch(service.socketPath);
    const command = (line) => pad(service.socketPath, line);

    await t.test("a whole signing: the page shows the strokes, pixel for pixel", async () => {
        await page.click("#connect");
        await until(async () => (await status(page))[0] === "connected", "connected");
        assert.ok(await page.locator("#help").isHidden());
        // The probe opened the pad and told it to stop (4); Start tells it to sign (1).
        await until(() => padWatch.commands().join() === "4,4", "the probe's stop command");
        const served = startsServed(service);
        await page.click("#start");
        await until(() => padWatch.commands().join() === "4,4,1", "the start command");
        await startServed(service, served);
        assert.match(await command(`play ${env.PADX42_STROKES} 200`), /^ok/);
        assert.equal(await command("button OK"), "ok");
        await until(async () => (await page.locator("#signature").getAttribute("data-loaded")) === "1",
            "the signature image");

        const reference = path.join(runtime, "reference.png");
        execFileSync(env.PADX42_RENDER, [env.PADX42_STROKES, reference]);
        const result = await comparePixels(page, fs.readFileSync(reference).toString("base64"));
        assert.deepEqual([result.width, result.height, result.refWidth, result.refHeight],
            [800, 420, 800, 420]);
        assert.equal(result.opaqueCorner, 0, "the background is transparent");
        assert.ok(result.inked > 2000, `only ${result.inked} inked pixels`);
        assert.equal(result.differing, 0, "pixels that differ from the strokes drawn by the service's code");
        // And the golden image, which no code of the service drew and a person has looked at.
        if (env.PADX42_GOLDEN) {
            const golden = await comparePixels(page, fs.readFileSync(env.PADX42_GOLDEN).toString("base64"));
            assert.equal(golden.differing, 0, `pixels that differ from the golden image ${env.PADX42_GOLDEN}; ` +
                "if the drawing was meant to change, replace that image in a commit of its own");
        }

        assert.match(await page.locator("#size").textContent(), /^800 × 420 px, \d+ bytes PNG$/);
        // The live canvas has the image's size, so that the image takes its place: checked here,
        // where a wrong one fails at once rather than as a download link that cannot be clicked.
        assert.deepEqual(await page.evaluate(() => {
            const ink = document.getElementById("ink");
            return [ink.width, ink.height];
        }), [800, 420]);
        const log = await logText(page);
        assert.ok(log.indexOf("TavoOK") < log.indexOf("TavoSignBase64"), log);
        const [download] = await Promise.all([page.waitForEvent("download", { timeout: 5000 }),
            page.click("#download", { timeout: 5000 })]);
        const saved = path.join(runtime, "download.png");
        await download.saveAs(saved);
        const png = fs.readFileSync(saved);
        assert.equal(png.subarray(1, 4).toString(), "PNG");
        assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [800, 420]);
        await page.screenshot({ path: path.join(shots, "2-signed.png"), fullPage: true });
    });

    await t.test("confirm with nothing drawn: the unsigned reply and its message", async () => {
        assert.equal(await command("button OK"), "ok");
        await until(async () => (await logText(page)).includes("TavoUnSign: +请确认是否签字!"), "TavoUnSign");
        assert.match(await page.locator("#hint").textContent(), /Nothing was drawn/);
        assert.equal(await page.locator("#signature").getAttribute("data-loaded"), "1");
    });

    await t.test("cancel on the pad", async () => {
        assert.equal(await command("button CNCL"), "ok");
        await until(async () => /TavoCancel\s*$/.test(await logText(page)), "TavoCancel");
        assert.equal(await page.locator("#hint").textContent(), "Cancelled on the pad.");
    });

    await t.test("a second tab while the first holds the service: told it is busy", async () => {
        const second = await context.newPage();
        await second.goto(today);
        await until(async () => (await status(second))[0] === "error", "the second tab's verdict", 8000);
        assert.deepEqual(await status(second), ["error", "In use by another page"]);
        assert.match(await second.locator("#help-text").textContent(), /Another page may be using it/);
        assert.match(await second.locator("#help-title").textContent(), /busy with another page/);
        await second.screenshot({ path: path.join(shots, "3-second-tab.png"), fullPage: true });
        await second.close();
        // A protocol-2 page is told at once, and only that another page holds the service.
        const third = await context.newPage();
        const began = Date.now();
        await third.goto(demo.url);
        await until(async () => (await status(third))[0] === "error", "the protocol-2 tab's verdict", 8000);
        assert.ok(Date.now() - began < 2000, "told at once, not after the probe's time-out");
        assert.deepEqual(await status(third), ["error", "In use by another page"]);
        assert.match(await third.locator("#help-text").textContent(), /^Another page is using the signature pad\./);
        await third.close();
        // The first page is still the one served.
        await page.click("#stop");
        await until(async () => (await logText(page)).includes("TavoError: 开始签字失败"), "TavoError");
        assert.equal(await page.locator("#hint").textContent(), "The pad stopped signing.");
    });

    await t.test("close: the pad is closed and the page says so", async () => {
        await page.click("#close");
        await until(async () => (await status(page))[0] === "disconnected", "closed");
        assert.match(await logText(page), /closed \(code 1000\)/);
        await until(() => padWatch.events.at(-1) === "closed", "the pad closed");
    });

    // Chromium sends a large text message in frames of its own sizes, which end at any byte, also
    // inside a character (1 MiB of 3-byte characters: most of its frames but the last). The
    // service takes it as any message: RFC 6455 checks UTF-8 over the whole message.
    await t.test("1 MiB of 3-byte characters and a command, in Chromium's frames: the reply", async () => {
        const result = await page.evaluate(() => new Promise((resolve) => {
            const ws = new WebSocket("ws://127.0.0.1:12349/");
            const seen = { replies: [], closed: null };
            ws.onopen = () => ws.send("签".repeat(349000) + "TavoCloseSign");
            ws.onmessage = (e) => { seen.replies.push(e.data); ws.close(1000); };
            ws.onclose = (e) => { seen.closed = e.code; resolve(seen); };
            setTimeout(() => resolve(seen), 10000);
        }));
        assert.deepEqual(result, { replies: ['{"typeName":"TavoError","message":"开始签字失败"}'], closed: 1000 });
    });

    await t.test("the service goes away under a connected page", async () => {
        await page.click("#connect");
        await until(async () => (await status(page))[0] === "connected", "connected again");
        service.child.kill("SIGTERM");
        await until(() => service.exited, "padx42 to end", 10000);
        assert.doesNotMatch(service.log, /ERROR: AddressSanitizer|runtime error:/);
        await until(async () => (await status(page))[0] === "error", "the lost connection");
        assert.deepEqual(await status(page), ["error", "Connection lost"]);
        assert.match(await page.locator("#help-text").textContent(), /Start padx42 again/);
        await page.screenshot({ path: path.join(shots, "4-lost.png"), fullPage: true });
    });

    assert.deepEqual(pageErrors, []);
});
