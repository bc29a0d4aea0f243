// What the client's tests under node share: stub services that play the service's behaviours,
// a browser's Permissions API, and the options that point connect() at them.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

import { parseMessage, PERMISSION_NAMES } from "../../clients/js/padx42.js";

export const modules = process.env.PADX42_NODE_MODULES;
if (!modules) {
    console.error("PADX42_NODE_MODULES is not set: run this through tests/browser/run.sh");
    process.exit(77);
}
const require = createRequire(path.join(modules, "padx42.cjs"));
const { WebSocketServer, WebSocket } = require("ws");

export { WebSocket, WebSocketServer };

export const OK = '{"typeName":"TavoOK"}';
export const CANCEL = '{"typeName":"TavoCancel"}';
export const UNSIGN = '{"typeName":"TavoUnSign","message":"+请确认是否签字!"}';
export const ERROR = '{"typeName":"TavoError","message":"开始签字失败"}';
export const image = (base64) => `{"typeName":"TavoSignBase64","message":"${base64}"}`;
// A loopback port that nothing listens on now, for a service that comes later.
export async function freePort() {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((resolve) => server.once("listening", resolve));
    const { port } = server.address();
    await new Promise((r) => server.close(r));
    return port;
}
// A 1x1 transparent PNG.
export const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A stub service on a free loopback port. mode "active" answers as to the active page and
// plays `script` (a list of replies) on TavoStartSign; "silent" answers nothing, as to a
// refused page; "drop" ends the connection on TavoStartSign without a close frame.
export async function stub({ mode = "active", script = [], port = 0 } = {}) {
    const server = new WebSocketServer({ host: "127.0.0.1", port });
    await new Promise((resolve) => server.once("listening", resolve));
    const received = [];
    const closes = [];
    server.on("connection", (socket) => {
        socket.on("close", (code) => closes.push(code));
        socket.on("message", (data) => {
            const text = data.toString();
            received.push(text);
            if (mode === "silent")
                return;
            if (/TavoCloseSocket/i.test(text))
                socket.close(1000);
            else if (/TavoCloseSign/i.test(text))
                socket.send(ERROR);
            else if (/TavoStartSign/i.test(text) && mode === "drop")
                socket.terminate();
            else if (/TavoStartSign/i.test(text))
                for (const reply of script)
                    socket.send(reply);
        });
    });
    const url = `ws://127.0.0.1:${server.address().port}`;
    return { server, url, received, closes, stop: () => new Promise((r) => server.close(r)) };
}


// The stub speaks today's protocol: connect() waits helloTimeout for a hello that never comes.
export const options = { WebSocket, probeTimeout: 500, helloTimeout: 150 };
// Each subtest has a time-out of its own, a few times what the slowest needs (about 1 s), so
// that one that hangs fails under its own name and the subtests after it still run.
export const STEP = { timeout: 5000 };
// Each test of a file has its own time-out too: node 20's --test-timeout is the whole file's, so
// a file that ran long on a busy machine failed its last test for what the ones before it took.
export const TEST = { timeout: 15000 };

// A browser's permission for a page from the web to reach this machine, as the Permissions API
// shows it: names it knows, the state, and change events when the signer answers.
export function permissions(state, names = PERMISSION_NAMES) {
    const status = new EventTarget();
    status.state = state;
    const queried = [];
    return {
        status, queried,
        query: async ({ name }) => {
            queried.push(name);
            if (!names.includes(name))
                throw new TypeError(`'${name}' is not a valid permission name`);
            return status;
        },
        answer(next) {
            status.state = next;
            status.dispatchEvent(new Event("change"));
        },
    };
}
export const publicPage = { protocol: "https:", hostname: "shop.example" };
export const web = (perms, extra = {}) => ({ ...options, permissions: perms, isSecureContext: true,
    location: publicPage, ...extra });

// A stand-in for a protocol-2 service: greets a page on /v2 with a hello, refuses a second page
// with PadxBusy and close 4001, answers PadxClear and any other Padx message as the service
// does, and plays `script` (texts, or functions of the socket) on TavoStartSign. A page on
// another path gets today's protocol, as from stub().
export const HELLO = {
    typeName: "PadxHello", version: "0.1.0", protocol: 2, canvas: { width: 800, height: 420 },
    pad: { vendorId: 61506, productId: 66, attached: true },
    mapping: { rawMaxX: 10206, scaleX: 800, rawMaxY: 7422, scaleY: 480, pressureScale: 0.0009765625,
        widthFactor: 6, drawable: { minX: 1, minY: 1, maxX: 799, maxY: 409 } },
};
export async function stub2({ script = [], hello = HELLO, silentHello = false, port = 0 } = {}) {
    const server = new WebSocketServer({ host: "127.0.0.1", port });
    await new Promise((resolve) => server.once("listening", resolve));
    const received = [];
    const paths = [];
    let active = null;
    server.on("connection", (socket, request) => {
        paths.push(request.url);
        const v2 = /^\/v2(\?|$)/.test(request.url);
        if (v2 && active) {
            socket.send('{"typeName":"PadxBusy"}');
            socket.close(4001, "busy");
            return;
        }
        active = socket;
        socket.on("close", () => { if (active === socket) active = null; });
        if (v2 && !silentHello)
            socket.send(JSON.stringify(hello));
        socket.on("message", (data) => {
            const text = data.toString();
            received.push(text);
            const padx = v2 ? parseMessage(text) : null;
            if (padx && padx.typeName === "PadxClear")
                socket.send('{"typeName":"PadxClear"}');
            else if (padx && padx.typeName === "PadxBind")
                ; // taken, no answer
            else if (padx)
                socket.send('{"typeName":"PadxError","code":"unknown-message","message":"not understood"}');
            else if (/TavoCloseSocket/i.test(text))
                socket.close(1000);
            else if (/TavoCloseSign/i.test(text))
                socket.send(ERROR);
            else if (/TavoStartSign/i.test(text))
                for (const step of script)
                    typeof step === "function" ? step(socket) : socket.send(step);
        });
    });
    const url = `ws://127.0.0.1:${server.address().port}`;
    return { server, url, received, paths, active: () => active,
        stop: () => new Promise((r) => server.close(r)) };
}
export const ink = (points) => JSON.stringify({ typeName: "PadxInk", points });
export const signData = (points, dropped = 0) => JSON.stringify({ typeName: "PadxSignData", points, dropped });

export async function until(fn, timeout = 3000) {
    const end = Date.now() + timeout;
    while (!fn()) {
        if (Date.now() > end)
            assert.fail("timed out");
        await new Promise((r) => setTimeout(r, 10));
    }
}
