// Confirm to image in Debian's headless Chromium, against the real padx42 on the virtual pad: a
// page of the first protocol that opens a connection of its own for each signing and sends
// TavoStartSign as soon as it is open, as a shop's page does. For each signing: the time from
// "button OK" written to the pad's control socket to the whole TavoSignBase64 at the page, and
// the gap between TavoOK and the image at the page. Prints one JSON line. Numbers only.
//
// Run by bench/browser/fresh.sh (inside tests/e2e/isolated.sh: port 12349 is its own).
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { pad, serveDemo, startService, stopService, until, settings } from "../../tests/browser/fixture.mjs";

const { env, require } = settings("PADX42_CHROMIUM");
const { chromium } = require("playwright-core");
const signings = Number(env.PADX42_SIGNINGS || 30);
const now = () => performance.timeOrigin + performance.now();

const page = `<!doctype html><meta charset="utf-8"><title>fresh</title><script>
window.open1 = () => new Promise((resolve, reject) => {
    const ws = new WebSocket("ws://127.0.0.1:12349/");
    window.times = {};
    window.done = new Promise((finished) => {
        ws.onmessage = (e) => {
            const at = performance.timeOrigin + performance.now();
            if (e.data === '{"typeName":"TavoOK"}') window.times.ok = at;
            else if (e.data.startsWith('{"typeName":"TavoSignBase64"')) {
                window.times.image = at;
                window.times.chars = e.data.length;
                ws.close();
                finished(window.times);
            }
        };
    });
    ws.onopen = () => { ws.send("TavoStartSign"); resolve(true); };
    ws.onerror = () => reject(new Error("no connection"));
});
</script>`;

const runtime = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-fresh-"));
const strokes = path.join(runtime, "brief.txt");
fs.writeFileSync(strokes, fs.readFileSync(env.PADX42_STROKES, "utf8").split("\n")
    .filter((l) => /^\s*\d+\s+\d+\s+\d+/.test(l)).slice(0, 100).join("\n") + "\n");
const demo = await serveDemo({ routes: { "/fresh": page } });
const service = await startService(runtime);
const browser = await chromium.launch({
    executablePath: env.PADX42_CHROMIUM, headless: true, timeout: 30000,
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
});
const results = [];
let failed = 0;
try {
    const tab = await (await browser.newContext()).newPage();
    await tab.goto(`http://127.0.0.1:${demo.port}/fresh`);
    for (let i = 0; i < signings; ++i) {
        try {
            await tab.evaluate(() => window.open1());
            await new Promise((r) => setTimeout(r, 300)); // the pad is told to sign
            await pad(service.socketPath, `play ${strokes} 1000`);
            await new Promise((r) => setTimeout(r, 20));
            const pressed = now();
            await pad(service.socketPath, "button OK");
            const t = await until(() => tab.evaluate(() => window.times.image ? window.times : null),
                "the image", 10000);
            results.push({ image: t.image - pressed, gap: t.image - t.ok, chars: t.chars });
            await new Promise((r) => setTimeout(r, 100)); // the page has gone
        } catch (e) {
            ++failed;
        }
    }
} finally {
    await browser.close();
    demo.server.close();
    await stopService(service);
    fs.rmSync(runtime, { recursive: true, force: true });
}
const sorted = (k) => results.map((r) => r[k]).sort((a, b) => a - b);
const at = (v, q) => v.length ? v[Math.min(v.length - 1, Math.floor(q * (v.length - 1) + 0.5))] : -1;
const summary = (k) => { const v = sorted(k); return { median: at(v, 0.5), p95: at(v, 0.95), max: at(v, 1), count: v.length }; };
console.log(JSON.stringify({ confirm_to_image_ms: summary("image"), ok_to_image_ms: summary("gap"), failed }));
