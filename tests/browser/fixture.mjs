// What the page tests share: the real program on the virtual pad, the pad's control socket, a
// web server for the demo page (plain http, or https for a public-looking site), and a whole
// signing checked pixel for pixel. The page objects may be Playwright's or Puppeteer's pages
// or frames: only evaluate() is used on them.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import path from "node:path";

const env = process.env;
const root = env.PADX42_ROOT;

// The test's settings from tests/browser/run.sh, and a require() that loads the npm packages it
// installed: {env, require}. Fails at once, naming the first setting that is missing.
export function settings(...extra) {
    for (const name of ["PADX42_NODE_MODULES", "PADX42_BINARY", "PADX42_VPAD_PRELOAD", "PADX42_RENDER",
        "PADX42_STROKES", "PADX42_ARTIFACTS", "PADX42_ROOT", ...extra])
        assert.ok(env[name], `${name} is not set: run this through tests/browser/run.sh`);
    return { env, require: createRequire(path.join(env.PADX42_NODE_MODULES, "padx42.cjs")) };
}

// Polls fn until it returns a truthy value; fails with `what` after timeout ms.
export async function until(fn, what, timeout = 10000) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await fn();
        if (value)
            return value;
        if (Date.now() > end)
            assert.fail(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 25));
    }
}

// The demo page and the client module, and nothing else of the tree, on a loopback port:
// over https when tls ({key, cert}) is given. routes maps further paths to HTML texts, or to
// functions of the request's URL (with the host it was asked under) that return one.
export async function serveDemo({ tls = null, routes = {} } = {}) {
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
    const handler = (request, response) => {
        const url = new URL(request.url, `http://${request.headers.host || "127.0.0.1"}`);
        const route = routes[url.pathname];
        if (route !== undefined) {
            response.writeHead(200, { "content-type": "text/html" });
            response.end(typeof route === "function" ? route(url) : route);
            return;
        }
        const file = path.normalize(path.join(root, decodeURIComponent(url.pathname)));
        const allowed = [path.join(root, "demo") + path.sep, path.join(root, "clients/js") + path.sep];
        const target = file.endsWith(path.sep) ? file + "index.html" : file;
        if (!allowed.some((dir) => target.startsWith(dir)) || !fs.existsSync(target)) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, { "content-type": types[path.extname(target)] || "application/octet-stream" });
        fs.createReadStream(target).pipe(response);
    };
    const server = tls ? https.createServer(tls, handler) : http.createServer(handler);
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const port = server.address().port;
    return { server, port, url: `http://127.0.0.1:${port}/demo/` };
}

// A self-signed certificate for these host names, made with openssl in dir.
export function certificate(dir, names) {
    const key = path.join(dir, "key.pem");
    const cert = path.join(dir, "cert.pem");
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
        "-keyout", key, "-out", cert, "-subj", `/CN=${names[0]}`,
        "-addext", `subjectAltName=${names.map((n) => `DNS:${n}`).join(",")}`], { stdio: "ignore" });
    return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// The administrator's file for the service, runtime/name: allowing these origins, or with none
// set when origins is empty. Its path, for PADX42_CONFIG.
export function serviceConfig(runtime, origins = [], name = "padx42.conf") {
    const file = path.join(runtime, name);
    fs.writeFileSync(file, origins.length ? `[web]\nallowed-origins=${origins.join(", ")}\n` : "");
    return file;
}

// The real program beneath the virtual pad, as tests/e2e/tst_signing.cpp starts it, serving
// these origins (none: this machine's pages only, whatever /etc/padx42 of this machine says).
export async function startService(runtime, origins = []) {
    const socketPath = path.join(runtime, "vpad.sock");
    const child = spawn("bash", [path.join(root, "virtualpad/vpad-run"), "--lib",
        env.PADX42_VPAD_PRELOAD, env.PADX42_BINARY], {
        env: { ...env, QT_QPA_PLATFORM: "offscreen", PADX42_VPAD_SOCKET: socketPath,
               XDG_RUNTIME_DIR: runtime, PADX42_CONFIG: serviceConfig(runtime, origins) },
        stdio: ["ignore", "ignore", "pipe"],
    });
    const service = { child, socketPath, log: "", exited: false };
    child.stderr.on("data", (d) => { service.log += d; });
    child.on("exit", () => { service.exited = true; });
    await until(() => {
        if (service.exited)
            assert.fail(`padx42 exited at start:\n${service.log}`);
        return service.log.includes("Chatserver listening on port 12349") && fs.existsSync(socketPath);
    }, "padx42 to listen", 15000);
    return service;
}

// Ends a service started by startService (or any child with the same fields).
export async function stopService(service) {
    if (!service || service.exited)
        return;
    service.child.kill("SIGTERM");
    await until(() => service.exited, "the service to end", 5000).catch(() => service.child.kill("SIGKILL"));
}

// How many starts the service's reader has served: its line for each ("start N served: the sign
// command sent, ..."), after which the pad's reports are drawn; what reached the host before it
// is dropped. A test that plays on the pad as soon as it has seen the sign command may lose its
// first reports to that drop on a busy machine: it waits for the count to grow instead.
export const startsServed = (service) => service.log.split(" served: the sign command sent").length - 1;
export const startServed = (service, before) =>
    until(() => startsServed(service) > before, "the reader to serve the start");

// One command to the virtual pad's control socket; resolves with its answer line.
export function pad(socketPath, command) {
    return new Promise((resolve, reject) => {
        const socket = net.createConnection(socketPath);
        let data = "";
        socket.setTimeout(30000, () => socket.destroy(new Error(`no answer to ${command}`)));
        socket.on("connect", () => socket.write(command + "\n"));
        socket.on("data", (d) => {
            data += d;
            if (data.includes("\n")) {
                socket.end();
                resolve(data.split("\n")[0]);
            }
        });
        socket.on("error", reject);
    });
}

// The stream of requests the pad receives ("opened", "feature 06 01 ...", "closed").
export function watch(socketPath) {
    const events = [];
    const socket = net.createConnection(socketPath, () => socket.write("watch\n"));
    let buffer = "";
    socket.on("data", (d) => {
        buffer += d;
        const lines = buffer.split("\n");
        buffer = lines.pop();
        events.push(...lines.filter((l) => !l.startsWith("ok")));
    });
    socket.on("error", () => {});
    const commands = () => events.filter((e) => e.startsWith("feature 06 "))
        .map((e) => parseInt(e.slice(11, 13), 16));
    return { events, commands, socket };
}

// A watch of the pad's traffic, once its connection to the control socket is open.
export async function openWatch(socketPath) {
    const padWatch = watch(socketPath);
    await until(() => padWatch.socket.readyState === "open", "watch");
    return padWatch;
}

// The pixels of the page's signature and of a reference, compared in the page through canvases.
export async function comparePixels(page, referenceBase64) {
    return page.evaluate(async (reference) => {
        const pixels = (image) => {
            const canvas = document.createElement("canvas");
            canvas.width = image.naturalWidth;
            canvas.height = image.naturalHeight;
            const context = canvas.getContext("2d");
            context.drawImage(image, 0, 0);
            return context.getImageData(0, 0, canvas.width, canvas.height).data;
        };
        const shown = document.getElementById("signature");
        const expected = new Image();
        expected.src = "data:image/png;base64," + reference;
        await expected.decode();
        const a = pixels(shown);
        const b = pixels(expected);
        let differing = 0;
        let inked = 0;
        let opaqueCorner = a[3];
        for (let i = 0; i < a.length; i += 4) {
            if (a[i + 3] !== 0)
                ++inked;
            if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2] || a[i + 3] !== b[i + 3])
                ++differing;
        }
        return { width: shown.naturalWidth, height: shown.naturalHeight,
                 refWidth: expected.naturalWidth, refHeight: expected.naturalHeight,
                 differing, inked, opaqueCorner };
    }, referenceBase64);
}

// The demo page's status: [data-state, text], and the code of the error it shows, if any.
export const demoStatus = (page) => page.evaluate(() => {
    const status = document.getElementById("status");
    return [status.dataset.state, status.textContent, document.getElementById("help").dataset.code || ""];
});

// How closely the ink of two images agrees (data URLs, drawn in the page): the share of inked
// pixels (alpha 128 or more) that both have, of those that either has, and the sum of the
// differences of alpha over the sum of the larger ones.
export const compareInk = (page, a, b) => page.evaluate(async ([srcA, srcB]) => {
    const alpha = async (src) => {
        const image = new Image();
        image.src = src;
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = 800;
        canvas.height = 420;
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0);
        return context.getImageData(0, 0, 800, 420).data;
    };
    const [pa, pb] = [await alpha(srcA), await alpha(srcB)];
    let inkA = 0, inkB = 0, both = 0, diff = 0, sum = 0;
    for (let i = 3; i < pa.length; i += 4) {
        inkA += pa[i] >= 128;
        inkB += pb[i] >= 128;
        both += pa[i] >= 128 && pb[i] >= 128;
        diff += Math.abs(pa[i] - pb[i]);
        sum += Math.max(pa[i], pb[i]);
    }
    return { inkA, inkB, overlap: both / Math.max(1, inkA + inkB - both), alphaDiff: diff / Math.max(1, sum) };
}, [a, b]);

// The ink of two images agrees closely: what a browser's own antialiasing changes, not a line
// more or less, nor a width or a mapping apart.
export function assertInkClose(result, what) {
    assert.ok(result.inkA > 2000 && result.inkB > 2000, `${what}: ink on both (${JSON.stringify(result)})`);
    assert.ok(result.overlap >= 0.97 && result.alphaDiff <= 0.05, `${what}: ${JSON.stringify(result)}`);
}

// The service's version: the CMake project's.
export function projectVersion() {
    return fs.readFileSync(path.join(root, "CMakeLists.txt"), "utf8").match(/project\(padx42 VERSION ([\d.]+)/)[1];
}

// The pen reports of the stroke file that the tests play.
export function strokeCount() {
    return fs.readFileSync(env.PADX42_STROKES, "utf8").split("\n")
        .filter((line) => line.split("#")[0].trim().split(/\s+/).length === 3).length;
}

// A whole signing on a connected demo page: Start, the strokes on the pad, OK; the page must
// show exactly the strokes the service's own code draws (reference: a PNG as base64). With
// protocol 2 (live, the default) the page must first show every report's ink live, close to
// that image, and offer an SVG whose rendering is close to it too. Then Close, after which the
// pad is closed.
export async function signOnDemo(page, service, padWatch, reference, { live = true } = {}) {
    await until(async () => (await demoStatus(page))[0] === "connected", "the page to connect", 15000)
        .catch(async (e) => {
            const [state, text, code] = await demoStatus(page);
            assert.fail(`${e.message}; it shows ${state} "${text}" ${code}: ${await page.evaluate(() =>
                document.getElementById("log").textContent)}`);
        });
    const shown = await page.evaluate(() => [document.getElementById("service").textContent,
        document.getElementById("service").dataset.version]);
    if (live)
        assert.deepEqual(shown, [`padx42 ${projectVersion()}, protocol 2, pad attached`, projectVersion()]);
    else
        assert.deepEqual(shown, ["padx42 (protocol 1: no live ink)", ""]);
    const before = padWatch.commands().length;
    const served = startsServed(service);
    await page.evaluate(() => document.getElementById("start").click());
    await until(() => padWatch.commands().slice(before).includes(1), "the start command");
    await startServed(service, served);
    const loaded = await page.evaluate(() => Number(document.getElementById("signature").dataset.loaded || 0));
    assert.match(await pad(service.socketPath, `play ${env.PADX42_STROKES} 200`), /^ok/);
    const inkPoints = () => page.evaluate(() => Number(document.getElementById("ink").dataset.points));
    let preview = null;
    if (live) {
        const reports = strokeCount();
        // Within the bound of every other wait here: on a busy machine the page may take its time,
        // and a report that never comes still fails, with the count.
        await until(async () => await inkPoints() === reports, `the ink of all ${reports} reports`)
            .catch(async (e) => assert.fail(`${e.message}: ${await inkPoints()} came`));
        preview = await page.evaluate(() => document.getElementById("ink").toDataURL());
    }
    assert.equal(await pad(service.socketPath, "button OK"), "ok");
    await until(async () => await page.evaluate(() =>
        Number(document.getElementById("signature").dataset.loaded || 0)) > loaded, "the signature image");
    const result = await comparePixels(page, reference);
    assert.deepEqual([result.width, result.height, result.refWidth, result.refHeight], [800, 420, 800, 420]);
    assert.ok(result.inked > 2000, `only ${result.inked} inked pixels`);
    assert.equal(result.differing, 0, "pixels that differ from the strokes drawn by the service's code");
    if (live) {
        const png = "data:image/png;base64," + reference;
        assertInkClose(await compareInk(page, preview, png), "the live preview against the image");
        assert.match(await page.evaluate(() => document.getElementById("size").textContent),
            new RegExp(`, ${strokeCount()} pen reports$`));
        const svg = await page.evaluate(async () => {
            const link = document.getElementById("download-svg");
            return link.hidden ? null : (await fetch(link.href)).text();
        });
        assert.ok(svg && svg.startsWith("<?xml"), "the page offers the SVG");
        assertInkClose(await compareInk(page, "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg), png),
            "the SVG rendered by the browser against the image");
    }
    await page.evaluate(() => document.getElementById("close").click());
    await until(async () => (await demoStatus(page))[0] === "disconnected", "the page to close");
    await until(() => padWatch.events.at(-1) === "closed", "the pad to close");
}

// The strokes as the service draws them, as base64 PNG.
export function referenceImage(dir) {
    const file = path.join(dir, "reference.png");
    execFileSync(env.PADX42_RENDER, [env.PADX42_STROKES, file]);
    return fs.readFileSync(file).toString("base64");
}

// The client module's checkAccess() as the page sees it: {secure, local, permission,
// permissionName, asks, canReach}.
export const pageAccess = (page) => page.evaluate(async () => {
    const { checkAccess } = await import("/clients/js/padx42.js");
    const { status, ...access } = await checkAccess();
    return access;
});
