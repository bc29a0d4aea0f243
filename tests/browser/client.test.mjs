// The client module's protocol handling against a stub service (node --test). Each stub plays
// one of the service's behaviours: the active page's answers, the silence a refused page gets,
// a dropped connection. The browser test runs the same module against the real service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

import { checkAccess, connect, FRAME_ALLOW, inkLines, linesToSvg, MESSAGES, parseMessage,
    parseReply, PadxError, PERMISSION_NAMES } from "../../clients/js/padx42.js";

const modules = process.env.PADX42_NODE_MODULES;
if (!modules) {
    console.error("PADX42_NODE_MODULES is not set: run this through tests/browser/run.sh");
    process.exit(77);
}
const require = createRequire(path.join(modules, "padx42.cjs"));
const { WebSocketServer, WebSocket } = require("ws");

const OK = '{"typeName":"TavoOK"}';
const CANCEL = '{"typeName":"TavoCancel"}';
const UNSIGN = '{"typeName":"TavoUnSign","message":"+请确认是否签字!"}';
const ERROR = '{"typeName":"TavoError","message":"开始签字失败"}';
const image = (base64) => `{"typeName":"TavoSignBase64","message":"${base64}"}`;
// A 1x1 transparent PNG.
const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

// A stub service on a free loopback port. mode "active" answers as to the active page and
// plays `script` (a list of replies) on TavoStartSign; "silent" answers nothing, as to a
// refused page; "drop" ends the connection on TavoStartSign without a close frame.
async function stub({ mode = "active", script = [] } = {}) {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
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
const options = { WebSocket, probeTimeout: 500, helloTimeout: 150 };

test("parseReply takes the service's fixed replies and nothing else", () => {
    const cases = [
        [OK, { typeName: "TavoOK" }],
        [CANCEL, { typeName: "TavoCancel" }],
        [UNSIGN, { typeName: "TavoUnSign", message: "+请确认是否签字!" }],
        [ERROR, { typeName: "TavoError", message: "开始签字失败" }],
        [image(PNG), { typeName: "TavoSignBase64", message: PNG }],
        [image(""), { typeName: "TavoSignBase64", message: "" }],
        ['{"typeName": "TavoOK"}', null],                     // not the service's bytes
        ['{"typeName":"tavook"}', null],
        ['{"typeName":"TavoOK","message":"x"}', null],
        ['{"typeName":"TavoError","message":"other"}', null],
        [image("abc"), null],                                  // not base64 in whole
        [image(PNG + '","typeName":"TavoOK'), null],           // a quote inside
        ['{"typeName":"TavoSignBase64","message":"', null],    // cut off
        ["TavoOK", null],
        ["", null],
        [undefined, null],
    ];
    for (const [text, expected] of cases)
        assert.deepEqual(parseReply(text), expected, String(text));
});

test("each reply after startSign settles the signing as the service means it", async (t) => {
    const cases = [
        { name: "signature", script: [OK, image(PNG)], kind: "signature", events: ["ok", "signature"],
          check: (r) => {
              assert.equal(r.empty, false);
              assert.equal(r.dataUrl, "data:image/png;base64," + PNG);
              assert.equal(r.blob.type, "image/png");
              assert.deepEqual([...r.bytes.subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
              assert.equal(r.blob.size, r.bytes.length);
          } },
        { name: "image not written", script: [OK, image("")], kind: "signature",
          events: ["ok", "signature"],
          check: (r) => assert.deepEqual([r.empty, r.dataUrl, r.blob], [true, null, null]) },
        { name: "unsigned", script: [OK, UNSIGN], kind: "unsigned", events: ["ok", "unsigned"],
          check: (r) => assert.equal(r.message, "+请确认是否签字!") },
        { name: "cancel", script: [CANCEL], kind: "cancel", events: ["cancel"], check: () => {} },
        { name: "noise first", script: ["hello", '{"typeName":"TavoOK" }', CANCEL], kind: "cancel",
          events: ["unknown", "unknown", "cancel"], check: () => {} },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const service = await stub({ script: c.script });
            const pad = await connect(service.url, options);
            const events = [];
            for (const type of ["ok", "signature", "unsigned", "cancel", "stopped", "unknown"])
                pad.addEventListener(type, () => events.push(type));
            const result = await pad.startSign();
            assert.equal(result.kind, c.kind);
            c.check(result);
            assert.deepEqual(events, c.events);
            await pad.close();
            assert.deepEqual(service.received, ["TavoCloseSign", "TavoStartSign", "TavoCloseSocket"]);
            await service.stop();
        });
    }
});

test("stopSign resolves with the service's answer and ends a pending signing", async () => {
    const service = await stub();
    const pad = await connect(service.url, options);
    const signing = pad.startSign();
    const stopped = await pad.stopSign();
    assert.deepEqual(stopped, { kind: "stopped", message: "开始签字失败" });
    assert.equal((await signing).kind, "stopped");
    assert.deepEqual(service.received, ["TavoCloseSign", "TavoStartSign", "TavoCloseSign"]);
    await pad.close();
    await service.stop();
});

test("connect tells why it failed", async (t) => {
    await t.test("a refused page gets silence: busy, and the connection is let go", async () => {
        const service = await stub({ mode: "silent" });
        await assert.rejects(connect(service.url, options), (e) => e instanceof PadxError
            && e.code === "busy" && e.reason === "no-answer" && e.message === MESSAGES["busy:no-answer"]
            && /another page/i.test(e.message) && /TavoCloseSign/.test(e.detail));
        assert.deepEqual(service.received, ["TavoCloseSign"]);
        for (let i = 0; i < 100 && service.closes.length === 0; ++i)
            await new Promise((r) => setTimeout(r, 20));
        assert.equal(service.closes.length, 1);
        await service.stop();
    });
    await t.test("nothing listens: unreachable", async () => {
        const service = await stub();
        const url = service.url;
        await service.stop();
        await assert.rejects(connect(url, options),
            (e) => e.code === "unreachable" && e.message === MESSAGES.unreachable
                && e.detail.includes(`${url}/v2`));
    });
});

test("a dropped connection is told once: to the awaited call, else to the close event", async (t) => {
    await t.test("a signing waits: its promise gets dropped, the close event no error", async () => {
        const service = await stub({ mode: "drop" });
        const pad = await connect(service.url, options);
        const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
        await assert.rejects(pad.startSign(), (e) => e.code === "dropped" && e.message === MESSAGES.dropped
            && /code 1006/.test(e.detail));
        const detail = await closed;
        assert.deepEqual([detail.byClient, detail.dropped, detail.error], [false, true, null]);
        await assert.rejects(pad.startSign(), (e) => e.code === "state" && e.reason === "closed");
        await service.stop();
    });
    await t.test("nothing waits: the close event carries it", async () => {
        const service = await stub();
        const pad = await connect(service.url, options);
        const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
        for (const client of service.server.clients)
            client.terminate();
        const detail = await closed;
        assert.deepEqual([detail.byClient, detail.dropped, detail.error.code], [false, true, "dropped"]);
        await service.stop();
    });
});

test("close() closes the pad first, the service ends the connection, waiters learn it", async () => {
    const service = await stub();
    const pad = await connect(service.url, options);
    const signing = pad.startSign();
    const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
    await pad.close();
    await assert.rejects(signing, (e) => e.code === "closed");
    const detail = await closed;
    assert.deepEqual([detail.code, detail.byClient, detail.error], [1000, true, null]);
    assert.deepEqual(service.received, ["TavoCloseSign", "TavoStartSign", "TavoCloseSocket"]);
    await service.stop();
});

// A browser's permission for a page from the web to reach this machine, as the Permissions API
// shows it: names it knows, the state, and change events when the signer answers.
function permissions(state, names = PERMISSION_NAMES) {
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
const publicPage = { protocol: "https:", hostname: "shop.example" };
const web = (perms, extra = {}) => ({ ...options, permissions: perms, isSecureContext: true,
    location: publicPage, ...extra });

test("checkAccess tells a page what stands between it and the service", async (t) => {
    const cases = [
        { name: "a page from this machine: nothing", location: { protocol: "http:", hostname: "127.0.0.1" },
          secure: true, perms: permissions("denied"),
          want: { local: true, permission: null, asks: false, canReach: true } },
        { name: "localhost in upper case", location: { protocol: "http:", hostname: "LocalHost" },
          secure: true, perms: permissions("prompt"), want: { local: true, canReach: true } },
        { name: "[::1]", location: { protocol: "http:", hostname: "[::1]" }, secure: true,
          perms: permissions("prompt"), want: { local: true } },
        { name: "a file", location: { protocol: "file:", hostname: "" }, secure: true,
          perms: permissions("prompt"), want: { local: true } },
        { name: "a name that only starts like loopback is not", location: { protocol: "https:", hostname: "127.0.0.1.example" },
          secure: true, perms: permissions("prompt"), want: { local: false, permission: "prompt" } },
        { name: "Chromium from the web, not asked yet", location: publicPage, secure: true,
          perms: permissions("prompt"),
          want: { local: false, permission: "prompt", permissionName: "loopback-network", asks: true, canReach: true } },
        { name: "Chromium from the web, refused", location: publicPage, secure: true,
          perms: permissions("denied"), want: { permission: "denied", asks: true, canReach: false } },
        { name: "Chromium, plain http from the web", location: { protocol: "http:", hostname: "shop.example" },
          secure: false, perms: permissions("prompt"), want: { secure: false, asks: true, canReach: false } },
        { name: "only Chromium's own name", location: publicPage, secure: true,
          perms: permissions("granted", ["local-network-access"]),
          want: { permission: "granted", permissionName: "local-network-access", asks: true, canReach: true } },
        { name: "Firefox: knows loopback-network, does not hold the page", location: publicPage, secure: false,
          perms: permissions("prompt", ["loopback-network"]),
          want: { permission: "prompt", permissionName: "loopback-network", asks: false, canReach: true } },
        { name: "no Permissions API", location: publicPage, secure: true, perms: null,
          want: { permission: null, asks: false, canReach: true } },
        { name: "a Permissions API that knows neither name", location: publicPage, secure: true,
          perms: permissions("granted", []), want: { permission: null, asks: false } },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const access = await checkAccess({ permissions: c.perms, isSecureContext: c.secure,
                location: c.location });
            for (const [key, value] of Object.entries(c.want))
                assert.equal(access[key], value, key);
        });
    }
});

test("connect from the web: the browser's permission decides what the page is told", async (t) => {
    // A browser that refuses the connection at once unless the permission is granted, as
    // Chromium does once the prompt is dismissed or answered no.
    const gated = (perms, url) => class extends WebSocket {
        constructor() {
            super(perms.status.state === "granted" ? url : "ws://127.0.0.1:1");
        }
    };

    await t.test("denied: blocked at once, and the message says how to allow it", async () => {
        const service = await stub();
        const perms = permissions("denied");
        const began = Date.now();
        await assert.rejects(connect(service.url, web(perms, { WebSocket: gated(perms, service.url) })),
            (e) => e instanceof PadxError && e.code === "blocked" && e.message === MESSAGES.blocked
                && /address bar/.test(e.message) && /administrator/.test(e.message));
        assert.ok(Date.now() - began < 2000);
        assert.deepEqual(service.received, []);
        await service.stop();
    });
    await t.test("granted: connects", async () => {
        const service = await stub();
        const perms = permissions("granted");
        const pad = await connect(service.url, web(perms, { WebSocket: gated(perms, service.url) }));
        await pad.close();
        assert.deepEqual(service.received, ["TavoCloseSign", "TavoCloseSocket"]);
        await service.stop();
    });
    await t.test("granted, service not running: unreachable", async () => {
        const service = await stub();
        await service.stop();
        await assert.rejects(connect(service.url, web(permissions("granted"))),
            (e) => e.code === "unreachable");
    });
    await t.test("refused while still prompt (the prompt closed with its x): dismissed at once, "
        + "and allowing in the settings connects by itself", async () => {
        const service = await stub();
        const perms = permissions("prompt");
        const told = [];
        const began = Date.now();
        const error = await connect(service.url, web(perms, { WebSocket: gated(perms, service.url),
            openTimeout: 200, onPermission: (d) => told.push(`${d.state} ${d.name}`) })).then(
            () => assert.fail("connected"), (e) => e);
        assert.ok(Date.now() - began < 1000, "told at once");
        assert.deepEqual([error.code, error.permission, error.message], ["dismissed", "prompt", MESSAGES.dismissed]);
        assert.match(error.message, /asked again/);
        assert.deepEqual(told, ["dismissed loopback-network"]);
        setTimeout(() => perms.answer("granted"), 300);
        const pad = await error.connection;
        assert.deepEqual(told, ["dismissed loopback-network", "granted loopback-network"]);
        await pad.close();
        assert.deepEqual(service.received, ["TavoCloseSign", "TavoCloseSocket"]);
        await service.stop();
    });
    // As Chromium while its prompt is up: the attempt is held, neither open nor failed; once
    // the permission is granted, a new attempt goes through.
    const holding = (perms) => class extends EventTarget {
        constructor(url) {
            super();
            if (perms.status.state === "granted")
                return new WebSocket(url);
        }
        close() {}
    };
    await t.test("the signer refuses: blocked once they do", async () => {
        const perms = permissions("prompt");
        const told = [];
        setTimeout(() => perms.answer("denied"), 600);
        await assert.rejects(connect("ws://127.0.0.1:1", web(perms, { WebSocket: holding(perms),
            onPermission: (d) => told.push(d.state) })), (e) => e.code === "blocked" && !e.reason);
        assert.deepEqual(told, ["prompt", "denied"]);
    });
    await t.test("the prompt still open at permissionTimeout: unanswered, not blocked; "
        + "connects by itself once allowed", async () => {
        const service = await stub();
        const perms = permissions("prompt");
        const told = [];
        const began = Date.now();
        const error = await connect(service.url, web(perms, { WebSocket: holding(perms),
            permissionTimeout: 400, onPermission: (d) => told.push(d.state) }))
            .then(() => assert.fail("connected"), (e) => e);
        assert.ok(Date.now() - began >= 350);
        assert.deepEqual([error.code, error.permission, error.message], ["unanswered", "prompt", MESSAGES.unanswered]);
        assert.match(error.message, /connects as soon as you do/);
        assert.deepEqual(told, ["prompt", "unanswered"]);
        setTimeout(() => perms.answer("granted"), 200);
        const pad = await error.connection;
        assert.deepEqual(told, ["prompt", "unanswered", "granted"]);
        await pad.close();
        assert.deepEqual(service.received, ["TavoCloseSign", "TavoCloseSocket"]);
        await service.stop();
    });
    await t.test("a new connect() ends an earlier watch; so does the signal", async () => {
        const perms = permissions("prompt");
        const first = await connect("ws://127.0.0.1:1", web(perms)).catch((e) => e);
        assert.equal(first.code, "dismissed");
        const second = await connect("ws://127.0.0.1:1", web(perms)).catch((e) => e);
        await assert.rejects(first.connection, (e) => e.code === "closed" && /new connect/.test(e.detail));
        const controller = new AbortController();
        const third = await connect("ws://127.0.0.1:1", web(perms, { signal: controller.signal })).catch((e) => e);
        await assert.rejects(second.connection, (e) => e.code === "closed");
        controller.abort();
        await assert.rejects(third.connection, (e) => e.code === "closed" && /signal/.test(e.detail));
    });
    await t.test("in a frame whose embedding page gives no allow=: blocked, the fix named", async () => {
        const perms = permissions("denied");
        const featurePolicy = { features: () => [...PERMISSION_NAMES, "camera"],
            allowsFeature: (name) => !PERMISSION_NAMES.includes(name) };
        const error = await connect("ws://127.0.0.1:1", web(perms, { framed: true, featurePolicy }))
            .then(() => assert.fail("connected"), (e) => e);
        assert.deepEqual([error.code, error.reason], ["blocked", "frame"]);
        assert.equal(error.message, MESSAGES["blocked:frame"]);
        assert.doesNotMatch(error.message, /address bar/, "not the signer's to fix");
        assert.ok(error.detail.includes(FRAME_ALLOW), error.detail);
        // A frame that the embedding page lets ask: the signer's refusal, told as such.
        const allowing = { features: () => PERMISSION_NAMES, allowsFeature: () => true };
        await assert.rejects(connect("ws://127.0.0.1:1", web(perms, { framed: true, featurePolicy: allowing })),
            (e) => e.code === "blocked" && !e.reason && e.message === MESSAGES.blocked);
    });
    await t.test("a browser that holds the connection while it asks: no open time-out", async () => {
        // As Chromium: while the prompt is up the attempt is held, neither open nor failed; it
        // stays held when the site is allowed from its settings instead, while a new attempt
        // then goes through.
        const service = await stub();
        const perms = permissions("prompt");
        const told = [];
        const attempts = [];
        class Held extends EventTarget {
            constructor(url) {
                super();
                attempts.push(perms.status.state);
                if (perms.status.state === "granted")
                    return new WebSocket(url);
            }
            close() {}
        }
        setTimeout(() => perms.answer("granted"), 800);
        const began = Date.now();
        const pad = await connect(service.url, web(perms, { WebSocket: Held, openTimeout: 200,
            onPermission: (d) => told.push(d.state) }));
        assert.ok(Date.now() - began >= 800);
        assert.deepEqual(told, ["prompt", "granted"]);
        assert.deepEqual(attempts, ["prompt", "granted"]);
        await pad.close();
        await service.stop();
    });
    await t.test("plain http from the web in a browser that asks: insecure", async () => {
        await assert.rejects(connect("ws://127.0.0.1:1", web(permissions("prompt"), {
            isSecureContext: false, location: { protocol: "http:", hostname: "shop.example" } })),
        (e) => e.code === "insecure" && e.message === MESSAGES.insecure && /https/.test(e.message));
    });
    await t.test("Firefox from the web, service not running: unreachable, not blocked", async () => {
        const began = Date.now();
        await assert.rejects(connect("ws://127.0.0.1:1", web(permissions("prompt", ["loopback-network"]),
            { isSecureContext: false, location: { protocol: "http:", hostname: "shop.example" } })),
        (e) => e.code === "unreachable");
        assert.ok(Date.now() - began < 2000);
    });
    await t.test("a page from this machine never waits for a permission", async () => {
        const perms = permissions("prompt");
        await assert.rejects(connect("ws://127.0.0.1:1", web(perms, {
            location: { protocol: "http:", hostname: "127.0.0.1" } })), (e) => e.code === "unreachable");
        assert.deepEqual(perms.queried, []);
    });
});

test("a refused origin: the service's close 1008 is told as origin", async (t) => {
    // The service completes the handshake and closes at once with 1008 "origin not allowed".
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((resolve) => server.once("listening", resolve));
    server.on("connection", (socket) => socket.close(1008, "origin not allowed"));
    const url = `ws://127.0.0.1:${server.address().port}`;
    for (const probe of [true, false]) {
        await t.test(probe ? "during connect" : "without the probe, as the close event's error", async () => {
            if (probe) {
                await assert.rejects(connect(url, options), (e) => e instanceof PadxError
                    && e.code === "origin" && e.message === MESSAGES.origin && e.closeCode === 1008);
                return;
            }
            const pad = await connect(url, { ...options, probe: false, protocol: 1 });
            const detail = await new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
            assert.equal(detail.error.code, "origin");
        });
    }
    await t.test("a close 1008 with no open before it, as Firefox reports it", async () => {
        class RefusedAtOnce {
            constructor() {
                setTimeout(() => this.onclose({ code: 1008, reason: "origin not allowed" }), 10);
            }
            close() {}
        }
        await assert.rejects(connect(url, { ...options, WebSocket: RefusedAtOnce }),
            (e) => e.code === "origin");
    });
    await new Promise((r) => server.close(r));
});
