// The client module's protocol handling against a stub service (node --test). Each stub plays
// one of the service's behaviours: the active page's answers, the silence a refused page gets,
// a dropped connection. The browser test runs the same module against the real service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import * as padx42 from "../../clients/js/padx42.js";
import { checkAccess, connect, FRAME_ALLOW, inkLines, linesToSvg, MESSAGES, parseMessage,
    parseReply, PadxError, PERMISSION_NAMES } from "../../clients/js/padx42.js";
import { CANCEL, ERROR, HELLO, image, ink, modules, OK, options, permissions, PNG, publicPage,
    signData, STEP, stub, TEST, stub2, UNSIGN, until, web, WebSocket, WebSocketServer } from "./stubs.mjs";

test("parseReply takes the service's fixed replies and nothing else", TEST, () => {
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

test("each reply after startSign settles the signing as the service means it", TEST, async (t) => {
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
        await t.test(c.name, STEP, async () => {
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

test("stopSign resolves with the service's answer and ends a pending signing", TEST, async () => {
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

test("connect tells why it failed", TEST, async (t) => {
    await t.test("a refused page gets silence: busy, and the connection is let go", STEP, async () => {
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
    await t.test("nothing listens: unreachable", STEP, async () => {
        const service = await stub();
        const url = service.url;
        await service.stop();
        await assert.rejects(connect(url, options),
            (e) => e.code === "unreachable" && e.message === MESSAGES.unreachable
                && e.detail.includes(`${url}/v2`));
    });
});

test("a dropped connection is told once: to the awaited call, else to the close event", TEST, async (t) => {
    await t.test("a signing waits: its promise gets dropped, the close event no error", STEP, async () => {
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
    await t.test("nothing waits: the close event carries it", STEP, async () => {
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

test("close() closes the pad first, the service ends the connection, waiters learn it", TEST, async () => {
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

test("checkAccess tells a page what stands between it and the service", TEST, async (t) => {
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
        await t.test(c.name, STEP, async () => {
            const access = await checkAccess({ permissions: c.perms, isSecureContext: c.secure,
                location: c.location });
            for (const [key, value] of Object.entries(c.want))
                assert.equal(access[key], value, key);
        });
    }
});

test("connect from the web: the browser's permission decides what the page is told", TEST, async (t) => {
    // As Chromium with the permission still "prompt": the attempt is held for `held` ms (the
    // prompt up, where the browser reached a service), then refused, neither opened nor
    // answered; once granted, attempts go through.
    const dismissing = (perms, url, held) => class extends EventTarget {
        constructor() {
            super();
            if (perms.status.state === "granted")
                return new WebSocket(url);
            this.timer = setTimeout(() => {
                this.onerror?.({});
                this.onclose?.({ code: 1006, reason: "" });
            }, held);
        }
        close() {
            clearTimeout(this.timer);
        }
    };
    // A browser that refuses the connection at once unless the permission is granted, as
    // Chromium does once the prompt is dismissed or answered no.
    const gated = (perms, url) => class extends WebSocket {
        constructor() {
            super(perms.status.state === "granted" ? url : "ws://127.0.0.1:1");
        }
    };

    await t.test("denied: blocked at once, and the message says how to allow it", STEP, async () => {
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
    await t.test("granted: connects", STEP, async () => {
        const service = await stub();
        const perms = permissions("granted");
        const pad = await connect(service.url, web(perms, { WebSocket: gated(perms, service.url) }));
        await pad.close();
        assert.deepEqual(service.received, ["TavoCloseSign", "TavoCloseSocket"]);
        await service.stop();
    });
    await t.test("granted, service not running: unreachable", STEP, async () => {
        const service = await stub();
        await service.stop();
        await assert.rejects(connect(service.url, web(permissions("granted"))),
            (e) => e.code === "unreachable");
    });
    await t.test("the prompt shown, then closed with its x (held, then refused while still prompt): "
        + "dismissed when it closes, and allowing in the settings connects by itself", STEP, async () => {
        const service = await stub();
        const perms = permissions("prompt");
        const told = [];
        const began = Date.now();
        const error = await connect(service.url, web(perms, { WebSocket: dismissing(perms, service.url, 600),
            openTimeout: 200, onPermission: (d) => told.push(`${d.state} ${d.name}`) })).then(
            () => assert.fail("connected"), (e) => e);
        assert.ok(Date.now() - began < 1500, "told as the prompt closes");
        assert.deepEqual([error.code, error.permission, error.message], ["dismissed", "prompt", MESSAGES.dismissed]);
        assert.match(error.message, /asked again/);
        assert.deepEqual(told, ["prompt loopback-network", "dismissed loopback-network"]);
        setTimeout(() => perms.answer("granted"), 300);
        const pad = await error.connection;
        assert.deepEqual(told, ["prompt loopback-network", "dismissed loopback-network", "granted loopback-network"]);
        await pad.close();
        assert.deepEqual(service.received, ["TavoCloseSign", "TavoCloseSocket"]);
        await service.stop();
    });
    // No prompt can have been shown when the browser lets go of the attempt within 300 ms: it
    // reached nothing that listens, or the page's host is this machine under another name
    // (mapped to 127.0.0.1), where nothing is asked. Held longer, the prompt was shown and closed.
    const refusals = [
        { name: "refused at once (nothing listens)", held: 0, code: "unreachable", told: [] },
        { name: "refused after 150 ms", held: 150, code: "unreachable", told: [] },
        { name: "refused after 700 ms, the prompt shown", held: 700, code: "dismissed", told: ["prompt", "dismissed"] },
    ];
    for (const c of refusals) {
        await t.test(`still prompt, ${c.name}: ${c.code}`, STEP, async () => {
            const perms = permissions("prompt");
            const told = [];
            const error = await connect("ws://127.0.0.1:1", web(perms, {
                WebSocket: dismissing(perms, "ws://127.0.0.1:1", c.held),
                onPermission: (d) => told.push(d.state) })).then(() => assert.fail("connected"), (e) => e);
            assert.deepEqual([error.code, told], [c.code, c.told]);
            if (c.code === "unreachable") {
                assert.equal(error.message, MESSAGES.unreachable);
                assert.equal(error.connection, undefined, "no watch of a permission nobody is asked");
                assert.match(error.detail, /before it could have asked/);
            } else {
                assert.ok(error.connection instanceof Promise);
                await connect("ws://127.0.0.1:1", web(perms, { WebSocket: dismissing(perms, "ws://127.0.0.1:1", 0) }))
                    .catch(() => {});
                await assert.rejects(error.connection, (e) => e.code === "closed");
            }
        });
    }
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
    await t.test("the signer refuses: blocked once they do", STEP, async () => {
        const perms = permissions("prompt");
        const told = [];
        setTimeout(() => perms.answer("denied"), 600);
        await assert.rejects(connect("ws://127.0.0.1:1", web(perms, { WebSocket: holding(perms),
            onPermission: (d) => told.push(d.state) })), (e) => e.code === "blocked" && !e.reason);
        assert.deepEqual(told, ["prompt", "denied"]);
    });
    await t.test("the prompt still open at permissionTimeout: unanswered, not blocked; "
        + "connects by itself once allowed", STEP, async () => {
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
    await t.test("a new connect() ends an earlier watch; so does the signal", STEP, async () => {
        const perms = permissions("prompt");
        const closing = { WebSocket: dismissing(perms, "ws://127.0.0.1:1", 400) };
        const first = await connect("ws://127.0.0.1:1", web(perms, closing)).catch((e) => e);
        assert.equal(first.code, "dismissed");
        const second = await connect("ws://127.0.0.1:1", web(perms, closing)).catch((e) => e);
        await assert.rejects(first.connection, (e) => e.code === "closed" && /new connect/.test(e.detail));
        const controller = new AbortController();
        const third = await connect("ws://127.0.0.1:1", web(perms, { ...closing, signal: controller.signal }))
            .catch((e) => e);
        await assert.rejects(second.connection, (e) => e.code === "closed");
        controller.abort();
        await assert.rejects(third.connection, (e) => e.code === "closed" && /signal/.test(e.detail));
    });
    await t.test("in a frame whose embedding page gives no allow=: blocked, the fix named", STEP, async () => {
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
    await t.test("a browser that holds the connection while it asks: no open time-out", STEP, async () => {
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
    await t.test("allowed, then asked again before the next attempt: the prompt told once", STEP, async () => {
        // The signer allows the site and its settings are reset at once: the next attempt is
        // held for a prompt again, which the page already knows of.
        const perms = permissions("prompt");
        const told = [];
        class Held extends EventTarget {
            close() {}
        }
        setTimeout(() => {
            perms.answer("granted");
            perms.answer("prompt");
        }, 400);
        const ends = new AbortController();
        const error = await connect("ws://127.0.0.1:1", web(perms, { WebSocket: Held,
            permissionTimeout: 1200, signal: ends.signal, onPermission: (d) => told.push(d.state) }))
            .then(() => assert.fail("connected"), (e) => e);
        assert.equal(error.code, "unanswered");
        assert.deepEqual(told, ["prompt", "unanswered"]);
        ends.abort();
        await assert.rejects(error.connection, (e) => e.code === "closed");
    });
    await t.test("plain http from the web in a browser that asks: insecure", STEP, async () => {
        await assert.rejects(connect("ws://127.0.0.1:1", web(permissions("prompt"), {
            isSecureContext: false, location: { protocol: "http:", hostname: "shop.example" } })),
        (e) => e.code === "insecure" && e.message === MESSAGES.insecure && /https/.test(e.message));
    });
    await t.test("Firefox from the web, service not running: unreachable, not blocked", STEP, async () => {
        const began = Date.now();
        await assert.rejects(connect("ws://127.0.0.1:1", web(permissions("prompt", ["loopback-network"]),
            { isSecureContext: false, location: { protocol: "http:", hostname: "shop.example" } })),
        (e) => e.code === "unreachable");
        assert.ok(Date.now() - began < 2000);
    });
    await t.test("a page from this machine never waits for a permission", STEP, async () => {
        const perms = permissions("prompt");
        await assert.rejects(connect("ws://127.0.0.1:1", web(perms, {
            location: { protocol: "http:", hostname: "127.0.0.1" } })), (e) => e.code === "unreachable");
        assert.deepEqual(perms.queried, []);
    });
});

test("another user's service: its close 1008 is told as user", TEST, async (t) => {
    // A service run by another user closes this user's connections with 1008 and its own reason.
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((resolve) => server.once("listening", resolve));
    server.on("connection", (socket) => socket.close(1008, "connection from another user"));
    const url = `ws://127.0.0.1:${server.address().port}`;
    await t.test("during connect", STEP, async () => {
        await assert.rejects(connect(url, options), (e) => e instanceof PadxError
            && e.code === "user" && e.message === MESSAGES.user && e.closeCode === 1008);
    });
    await t.test("without the probe, as the close event's error", STEP, async () => {
        const pad = await connect(url, { ...options, probe: false, protocol: 1 });
        const detail = await new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
        assert.equal(detail.error.code, "user");
    });
    await new Promise((r) => server.close(r));
});

test("a refused origin: the service's close 1008 is told as origin", TEST, async (t) => {
    // The service completes the handshake and closes at once with 1008 "origin not allowed".
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((resolve) => server.once("listening", resolve));
    server.on("connection", (socket) => socket.close(1008, "origin not allowed"));
    const url = `ws://127.0.0.1:${server.address().port}`;
    for (const probe of [true, false]) {
        await t.test(probe ? "during connect" : "without the probe, as the close event's error", STEP, async () => {
            if (probe) {
                await assert.rejects(connect(url, options), (e) => e instanceof PadxError
                    && e.code === "origin" && e.message === MESSAGES.origin && e.closeCode === 1008
                    // The client cannot know which file the service read: it says where to look.
                    && e.message.includes("the service's configuration file (/etc/padx42/padx42.conf unless set otherwise)")
                    && /--check name the file/.test(e.detail));
                return;
            }
            const pad = await connect(url, { ...options, probe: false, protocol: 1 });
            const detail = await new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
            assert.equal(detail.error.code, "origin");
        });
    }
    await t.test("a close 1008 with no open before it, as Firefox reports it", STEP, async () => {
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


test("protocol 2: the hello tells version, protocol and pad; no probe is sent", TEST, async (t) => {
    const cases = [
        { name: "the default path", suffix: "", path: "/v2" },
        { name: "a query string is kept", suffix: "/?site=shop", path: "/v2?site=shop" },
        { name: "the path given as /v2", suffix: "/v2", path: "/v2" },
    ];
    for (const c of cases) {
        await t.test(c.name, STEP, async () => {
            const service = await stub2({ hello: { ...HELLO, version: "9.8.7",
                pad: { ...HELLO.pad, attached: false } } });
            const began = Date.now();
            const pad = await connect(service.url + c.suffix, options);
            assert.ok(Date.now() - began < 1000, "no wait for a probe");
            assert.deepEqual([pad.protocol, pad.version, pad.padAttached], [2, "9.8.7", false]);
            assert.deepEqual(service.paths, [c.path]);
            await pad.close();
            assert.deepEqual(service.received, ["TavoCloseSocket"]);
            await service.stop();
        });
    }
    await t.test("an older service sends no hello: today's protocol and its probe, after helloTimeout", STEP, async () => {
        const service = await stub2({ silentHello: true });
        const began = Date.now();
        const pad = await connect(service.url, { ...options, helloTimeout: 300 });
        assert.ok(Date.now() - began >= 300);
        assert.deepEqual([pad.protocol, pad.version, pad.padAttached], [1, null, null]);
        assert.deepEqual(service.received, ["TavoCloseSign"]);
        await assert.rejects(pad.clear(), (e) => e.code === "state" && e.reason === "protocol");
        await pad.close();
        await service.stop();
    });
    await t.test("protocol: 1 asks for today's protocol only", STEP, async () => {
        const service = await stub2();
        const pad = await connect(service.url, { ...options, protocol: 1 });
        assert.deepEqual([pad.protocol, service.paths], [1, ["/"]]);
        await pad.close();
        await service.stop();
    });
});

test("the lines of the ink, as the service's canvas draws them", TEST, () => {
    // Raw values from the service's own mapping: x 13 and y 16 are the first to reach pixel 1,
    // x 10194 reaches 799, y 6325 reaches 409 and 6340 410; pressure 171 is width 1, 342 width 2.
    const cases = [
        { name: "the first report draws nothing, pressure or not", points: [[5000, 3000, 600, 0]], lines: [] },
        { name: "a report with pressure draws from the previous one, even a lifted one",
          points: [[5000, 3000, 0, 0], [5102, 3000, 600, 5]],
          lines: [{ x1: 391, y1: 194, x2: 399, y2: 194, width: 3 }] },
        { name: "a lifted report draws nothing", points: [[5000, 3000, 600, 0], [5102, 3000, 0, 5]], lines: [] },
        { name: "width from pressure; 0 is drawn 1 px wide",
          points: [[5000, 3000, 0, 0], [5102, 3000, 170, 5], [5204, 3000, 171, 10], [5306, 3000, 342, 15],
              [5408, 3000, 1023, 20], [5510, 3000, 1024, 25]],
          lines: [1, 1, 2, 5, 6].map((width, i) => ({ x1: [391, 399, 407, 415, 423][i], y1: 194,
              x2: [399, 407, 415, 423, 431][i], y2: 194, width })) },
        { name: "the drawable area's edges are in", points: [[13, 16, 0, 0], [10194, 6325, 512, 5]],
          lines: [{ x1: 1, y1: 1, x2: 799, y2: 409, width: 3 }] },
        { name: "an end outside leaves the line out, both ways",
          points: [[12, 16, 0, 0], [5000, 3000, 512, 5], [5000, 6340, 512, 10], [5000, 3000, 512, 15],
              [10206, 3000, 512, 20]],
          lines: [] },
    ];
    for (const c of cases)
        assert.deepEqual(inkLines(c.points), c.lines, c.name);
});

test("the SVG follows the lines: a path for each, grouped by width, round caps", TEST, () => {
    const lines = [{ x1: 1, y1: 2, x2: 3, y2: 4, width: 2 }, { x1: 3, y1: 4, x2: 5, y2: 6, width: 2 },
        { x1: 5, y1: 6, x2: 7, y2: 8, width: 3 }, { x1: 9, y1: 9, x2: 10, y2: 10, width: 2 }];
    const svg = linesToSvg(lines);
    assert.match(svg, /^<\?xml version="1.0" encoding="UTF-8"\?>\n<svg xmlns="http:\/\/www.w3.org\/2000\/svg" width="800" height="420" viewBox="0 0 800 420">/);
    assert.match(svg, /<g fill="none" stroke="#000" stroke-linecap="round">/);
    const groups = [...svg.matchAll(/<g stroke-width="(\d+)">(.*?)<\/g>/g)]
        .map((g) => [g[1], [...g[2].matchAll(/<path d="([^"]*)"\/>/g)].map((p) => p[1])]);
    assert.deepEqual(groups, [["2", ["M1 2L3 4", "M3 4L5 6"]], ["3", ["M5 6L7 8"]], ["2", ["M9 9L10 10"]]]);
    assert.match(linesToSvg(lines, { width: 400, height: 210, color: "#123" }),
        /width="400" height="210" viewBox="0 0 400 210">\n<g fill="none" stroke="#123"/);
    assert.doesNotMatch(linesToSvg([]), /<path/);
});

test("protocol 2 signing: ink and clear as they come, then the signature with its points", TEST, async () => {
    const strokes = [[[4000, 3000, 0, 0], [4102, 3000, 600, 4.5]], [[4204, 3100, 700, 9]]];
    // After the clear the first report draws nothing, though it has pressure.
    const after = [[4306, 3100, 300, 13], [4408, 3200, 512, 17.25]];
    const service = await stub2({ script: [ink(strokes[0]), ink(strokes[1]), '{"typeName":"PadxClear"}',
        ink(after), OK, image(PNG), signData(after, 2)] });
    const pad = await connect(service.url, options);
    const seen = [];
    pad.addEventListener("ink", (e) => seen.push(["ink", e.detail.points, e.detail.lines]));
    pad.addEventListener("clear", () => seen.push(["clear"]));
    pad.addEventListener("ok", () => seen.push(["ok"]));
    const told = new Promise((r) => pad.addEventListener("signature", (e) => r(e.detail)));
    const result = await pad.startSign();
    assert.deepEqual(seen, [
        ["ink", strokes[0], [{ x1: 313, y1: 194, x2: 321, y2: 194, width: 3 }]],
        ["ink", strokes[1], [{ x1: 321, y1: 194, x2: 329, y2: 200, width: 4 }]],
        ["clear"],
        ["ink", after, [{ x1: 337, y1: 200, x2: 345, y2: 206, width: 3 }]],
        ["ok"],
    ]);
    assert.equal(result.kind, "signature");
    assert.equal(await told, result);
    assert.deepEqual([result.points, result.dropped, result.base64], [after, 2, PNG]);
    assert.deepEqual([...result.svg().matchAll(/ d="([^"]*)"/g)].map((m) => m[1]), ["M337 200L345 206"]);
    assert.match(result.svg(), /<g stroke-width="3"><path/);
    assert.match(result.svg({ color: "#123" }), /stroke="#123"/);
    await pad.close();
    await service.stop();
});

test("protocol 2: startSign({ document }) binds the signing; a sealed signature has its DER, no points", TEST, async (t) => {
    const DER = "MIIBAAYLKoZIhvcNAQkQARc=";
    const DOC = "sha256:" + "ab".repeat(32);
    await t.test("the bind goes before the start; the seal comes in place of the points", STEP, async () => {
        const service = await stub2({ script: [OK, image(PNG),
            JSON.stringify({ typeName: "PadxSealed", format: "cms", data: DER })] });
        const pad = await connect(service.url, options);
        const result = await pad.startSign({ document: DOC });
        assert.deepEqual(service.received, [JSON.stringify({ typeName: "PadxBind", document: DOC }),
            "TavoStartSign"]);
        assert.equal(result.kind, "signature");
        assert.equal(result.base64, PNG);
        assert.equal(result.points, null);
        assert.equal(result.svg(), null);
        assert.deepEqual([result.sealed.format, result.sealed.base64], ["cms", DER]);
        assert.deepEqual([...result.sealed.bytes], [...Buffer.from(DER, "base64")]);
        await pad.close();
        await service.stop();
    });
    await t.test("pen data in the clear: sealed is null", STEP, async () => {
        const service = await stub2({ script: [OK, image(PNG), signData([[1, 2, 3, 4]])] });
        const pad = await connect(service.url, options);
        const result = await pad.startSign();
        assert.deepEqual(service.received, ["TavoStartSign"]);
        assert.deepEqual([result.points, result.sealed], [[[1, 2, 3, 4]], null]);
        await pad.close();
        await service.stop();
    });
    await t.test("seal-failed: the signature at once, without data, and the error", STEP, async () => {
        const service = await stub2({ script: [OK, image(PNG),
            '{"typeName":"PadxError","code":"seal-failed","message":"the pen data was not sealed"}'] });
        const pad = await connect(service.url, options);
        const errors = [];
        pad.addEventListener("error", (e) => errors.push(e.detail.error.reason));
        const began = Date.now();
        const result = await pad.startSign();
        assert.ok(Date.now() - began < 1500, "not after the wait for pen data");
        assert.deepEqual([result.kind, result.points, result.sealed], ["signature", null, null]);
        assert.deepEqual(errors, ["seal-failed"]);
        await pad.close();
        await service.stop();
    });
    const bad = [["no prefix", "ab".repeat(32)], ["63 digits", "sha256:" + "a".repeat(63)],
        ["not hex", "sha256:" + "g".repeat(64)], ["a line break after it", DOC + "\n"],
        ["not a text", 42]];
    for (const [name, document] of bad)
        await t.test(`a document that is no hash is refused before anything is sent: ${name}`, STEP, async () => {
            const service = await stub2({ script: [OK, image(PNG)] });
            const pad = await connect(service.url, options);
            await assert.rejects(pad.startSign({ document }),
                (e) => e instanceof PadxError && e.code === "state" && e.reason === "document");
            assert.deepEqual(service.received, []);
            await pad.close();
            await service.stop();
        });
    await t.test("protocol 1 cannot bind: refused, nothing sent", STEP, async () => {
        const service = await stub2();
        const pad = await connect(service.url, { ...options, protocol: 1 });
        const sent = service.received.length;
        await assert.rejects(pad.startSign({ document: DOC }),
            (e) => e.code === "state" && e.reason === "protocol");
        assert.equal(service.received.length, sent);
        await pad.close();
        await service.stop();
    });
});

test("preview() draws the ink on a canvas and wipes it where the service's canvas is cleared", TEST, async () => {
    // The same session as above, seen through a canvas whose 2D context records what is drawn:
    // a stroke per line, from its start to its end at its width, and a wipe of the whole canvas.
    const strokes = [[[4000, 3000, 0, 0], [4102, 3000, 600, 4.5]], [[4204, 3100, 700, 9]]];
    const after = [[4306, 3100, 300, 13], [4408, 3200, 512, 17.25]];
    const service = await stub2({ script: [ink(strokes[0]), ink(strokes[1]), '{"typeName":"PadxClear"}',
        ink(after), OK, image(PNG), signData(after, 2)] });
    const pad = await connect(service.url, options);
    const drawn = [];
    let path = [];
    const context = {
        save() {}, restore() {}, beginPath() { path = []; },
        setTransform: (...m) => drawn.push(["transform", ...m]),
        moveTo: (x, y) => path.push(x, y), lineTo: (x, y) => path.push(x, y),
        stroke() { drawn.push(["line", ...path, this.lineWidth, this.strokeStyle, this.lineCap]); },
        clearRect: (...r) => drawn.push(["wipe", ...r]),
    };
    const canvas = { width: 0, height: 0, getContext: (kind) => (kind === "2d" ? context : null) };
    const stop = pad.preview(canvas, { scale: 2, color: "#123" });
    assert.deepEqual([canvas.width, canvas.height], [1600, 840], "the service canvas's size times scale");
    await pad.startSign();
    assert.deepEqual(drawn, [
        ["transform", 2, 0, 0, 2, 0, 0],
        ["wipe", 0, 0, 800, 420],                          // startSign(): TavoStartSign clears
        ["line", 313, 194, 321, 194, 3, "#123", "round"],
        ["line", 321, 194, 329, 200, 4, "#123", "round"],
        ["wipe", 0, 0, 800, 420],                          // PadxClear
        ["line", 337, 200, 345, 206, 3, "#123", "round"],
        ["wipe", 0, 0, 800, 420],                          // TavoOK
    ]);
    stop();
    const before = drawn.length;
    await pad.clear();
    assert.equal(drawn.length, before, "nothing drawn once stopped");
    await pad.close();
    await service.stop();
});

test("protocol 2: an image with no pen data after it is still told, with points null", TEST, async () => {
    const service = await stub2({ script: [OK, image(PNG), CANCEL] });
    const pad = await connect(service.url, options);
    const events = [];
    for (const type of ["signature", "cancel"])
        pad.addEventListener(type, () => events.push(type));
    const cancelled = new Promise((r) => pad.addEventListener("cancel", r));
    const result = await pad.startSign();
    assert.deepEqual([result.kind, result.points, result.svg()], ["signature", null, null]);
    await cancelled;
    assert.deepEqual(events, ["signature", "cancel"]);
    await pad.close();
    await service.stop();
});

test("protocol 2: clear(), the pad unplugged, a message the service does not understand", TEST, async () => {
    const service = await stub2();
    const pad = await connect(service.url, options);
    const events = [];
    for (const type of ["clear", "pad", "error"])
        pad.addEventListener(type, (e) => events.push([type, e.detail.attached ?? e.detail.error?.code]));
    assert.deepEqual(await pad.clear(), {});
    assert.deepEqual(service.received, ['{"typeName":"PadxClear"}']);
    const [socket] = service.server.clients;
    socket.send('{"typeName":"PadxPad","attached":false}');
    await until(() => pad.padAttached === false);
    socket.send('{"typeName":"PadxPad","attached":true}');
    await until(() => pad.padAttached === true);
    // A clear that the service refuses settles with its error, told as a protocol mismatch.
    socket.send('{"typeName":"PadxError","code":"unknown-message","message":"not understood"}');
    await until(() => events.length === 4);
    assert.deepEqual(events, [["clear", undefined], ["pad", false], ["pad", true], ["error", "protocol"]]);
    await pad.close();
    await service.stop();
});


test("busy means another page, told at once; no-pad says why", TEST, async (t) => {
    await t.test("a second page while one is served: PadxBusy and close 4001", STEP, async () => {
        const service = await stub2();
        const first = await connect(service.url, options);
        const began = Date.now();
        await assert.rejects(connect(service.url, options), (e) => e.code === "busy" && !e.reason
            && e.message === MESSAGES.busy && /PadxBusy|4001/.test(e.detail));
        assert.ok(Date.now() - began < 1000, "no probe time-out");
        await first.close();
        await service.stop();
    });
    await t.test("close 4001 told without the open before it (as Firefox may): busy", STEP, async () => {
        class RefusedUnopened extends EventTarget {
            constructor() {
                super();
                setTimeout(() => this.onclose?.({ code: 4001, reason: "busy" }), 20);
            }
            close() {}
        }
        await assert.rejects(connect("ws://127.0.0.1:1", { ...options, WebSocket: RefusedUnopened }),
            (e) => e.code === "busy" && /4001/.test(e.detail));
    });
    await t.test("PadxBusy alone, the close not yet come: busy, without the hello's wait", STEP, async () => {
        const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
        await new Promise((resolve) => server.once("listening", resolve));
        server.on("connection", (socket) => socket.send('{"typeName":"PadxBusy"}'));
        const began = Date.now();
        await assert.rejects(connect(`ws://127.0.0.1:${server.address().port}`, options),
            (e) => e.code === "busy" && !e.reason && /PadxBusy/.test(e.detail));
        assert.ok(Date.now() - began < 1000, "no hello time-out");
        for (const client of server.clients)
            client.terminate();
        await new Promise((r) => server.close(r));
    });
    await t.test("protocol 1: a probe answered with anything but TavoError is no padx42 serving", STEP, async () => {
        const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
        await new Promise((resolve) => server.once("listening", resolve));
        server.on("connection", (socket) => socket.on("message", () => socket.send(OK)));
        await assert.rejects(connect(`ws://127.0.0.1:${server.address().port}`,
            { ...options, protocol: 1 }), (e) => e.code === "busy" && e.reason === "no-answer");
        for (const client of server.clients)
            client.terminate();
        await new Promise((r) => server.close(r));
    });
    const reasons = ["not-attached", "no-interface", "access", "open-failed", "usb-error"];
    for (const reason of reasons) {
        await t.test(`no-pad, ${reason}: the waiting signing is rejected with its text`, STEP, async () => {
            const wire = `The pad cannot be used: ${reason}.`;
            const service = await stub2({ script: [JSON.stringify({ typeName: "PadxError", code: "no-pad",
                reason, message: wire })] });
            const pad = await connect(service.url, options);
            const events = [];
            pad.addEventListener("error", (e) => events.push(e.detail.error));
            const error = await pad.startSign().then(() => assert.fail("resolved"), (e) => e);
            assert.deepEqual([error.code, error.reason, error.message, error.detail],
                ["no-pad", reason, MESSAGES[`no-pad:${reason}`], wire]);
            // Told once: to the awaited call. With nothing waiting, the event tells it.
            assert.deepEqual(events, []);
            service.server.clients.forEach((s) => s.send(JSON.stringify({ typeName: "PadxError",
                code: "no-pad", reason, message: wire })));
            await until(() => events.length === 1);
            assert.deepEqual([events[0].code, events[0].reason], ["no-pad", reason]);
            assert.equal(pad.padAttached, reason !== "not-attached");
            // The connection stays: the signer may plug the pad in and try again.
            assert.equal(pad.isOpen, true);
            await pad.close();
            await service.stop();
        });
    }
});

test("a second startSign() while one waits is rejected with state; the first goes on", TEST, async () => {
    const service = await stub2({ script: [] });
    const pad = await connect(service.url, options);
    const first = pad.startSign();
    await assert.rejects(pad.startSign(), (e) => e.code === "state" && e.reason === "signing"
        && e.message === MESSAGES["state:signing"]);
    await until(() => service.received.length === 1);
    service.server.clients.forEach((s) => s.send(CANCEL));
    assert.equal((await first).kind, "cancel");
    assert.deepEqual(service.received, ["TavoStartSign"]);
    // Settled: the next one may start.
    const second = pad.startSign();
    await until(() => service.received.length === 2);
    service.server.clients.forEach((s) => s.send(CANCEL));
    assert.equal((await second).kind, "cancel");
    await pad.close();
    await service.stop();
});

test("every code has a plain text for the signer; the messages option gives another language", TEST, async (t) => {
    await t.test("the English texts say nothing of the wire", STEP, () => {
        for (const [key, text] of Object.entries(MESSAGES)) {
            assert.ok(text.length > 20, key);
            assert.doesNotMatch(text, /\bcode\b|\d{4}|ws:|Tavo|Padx|WebSocket|probe|allow=/, key);
        }
        for (const code of ["unreachable", "blocked", "unanswered", "dismissed", "insecure", "origin", "busy",
            "no-pad", "dropped", "closed", "state", "protocol"])
            assert.ok(code in MESSAGES, code);
    });
    await t.test("the page's texts replace them, the precise before the general", STEP, async () => {
        const messages = { busy: "Un autre onglet utilise la tablette.", "no-pad": "Pas de tablette.",
            "no-pad:access": "Accès refusé à la tablette.", unreachable: "Le service ne répond pas." };
        const service = await stub2({ script: [JSON.stringify({ typeName: "PadxError", code: "no-pad",
            reason: "open-failed", message: "x" })] });
        const pad = await connect(service.url, { ...options, messages });
        await assert.rejects(connect(service.url, { ...options, messages }), (e) => e.message === messages.busy);
        await assert.rejects(pad.startSign(), (e) => e.message === messages["no-pad"]);
        await pad.close();
        const access = await stub2({ script: [JSON.stringify({ typeName: "PadxError", code: "no-pad",
            reason: "access", message: "x" })] });
        const second = await connect(access.url, { ...options, messages });
        await assert.rejects(second.startSign(), (e) => e.message === messages["no-pad:access"]);
        await second.close();
        await Promise.all([service.stop(), access.stop()]);
        await assert.rejects(connect(service.url, { ...options, messages }),
            (e) => e.code === "unreachable" && e.message === messages.unreachable);
        // A text the page does not give comes in English.
        await assert.rejects(connect("ws://127.0.0.1:1", web(permissions("denied"), { messages })),
            (e) => e.message === MESSAGES.blocked);
    });
});

test("the package: the service's version, resolved by its name, declarations that tsc --strict takes", TEST, async () => {
    const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
    const client = path.join(root, "clients/js");
    const manifest = JSON.parse(fs.readFileSync(path.join(client, "package.json"), "utf8"));
    const project = fs.readFileSync(path.join(root, "CMakeLists.txt"), "utf8")
        .match(/project\(padx42 VERSION (\d+\.\d+\.\d+)/);
    assert.ok(project, "the CMake project's version");
    assert.deepEqual([manifest.name, manifest.version, manifest.type], ["padx42", project[1], "module"]);
    assert.deepEqual(manifest.exports["."], { types: "./padx42.d.ts", import: "./padx42.js", default: "./padx42.js" });
    assert.equal(manifest.types, "./padx42.d.ts");

    // A project that has the package in its node_modules, as after npm install of the folder.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "padx42-package-"));
    try {
        fs.mkdirSync(path.join(dir, "node_modules"));
        fs.symlinkSync(client, path.join(dir, "node_modules/padx42"));
        fs.writeFileSync(path.join(dir, "package.json"), '{"type":"module"}');
        fs.writeFileSync(path.join(dir, "by-name.js"), 'export * from "padx42";');
        const byName = await import(pathToFileURL(path.join(dir, "by-name.js")).href);
        assert.deepEqual(Object.keys(byName).sort(), Object.keys(padx42).sort());
        assert.equal(byName.connect, padx42.connect);

        // The typed page, and a file that holds the declarations to the module itself: every
        // export is declared, and the message keys are exactly the module's.
        for (const file of ["page.ts", "refused.ts", "tsconfig.json"])
            fs.copyFileSync(path.join(root, "tests/browser/typescript", file), path.join(dir, file));
        const keys = Object.keys(MESSAGES).map((k) => `    ${JSON.stringify(k)}: "",`).join("\n");
        fs.writeFileSync(path.join(dir, "exports.ts"), `import { ${Object.keys(padx42).join(", ")} } from "padx42";
import type { MessageKey } from "padx42";
export const all = [${Object.keys(padx42).join(", ")}];
export const keys: Record<MessageKey, string> = {
${keys}
};
`);
        const config = JSON.parse(fs.readFileSync(path.join(dir, "tsconfig.json"), "utf8"));
        config.files.push("exports.ts");
        fs.writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify(config));
        const tsc = path.join(modules, "typescript/bin/tsc");
        try {
            execFileSync(process.execPath, [tsc, "-p", path.join(dir, "tsconfig.json")], { encoding: "utf8" });
        } catch (e) {
            assert.fail(`tsc --strict rejects the typed page:\n${e.stdout}${e.stderr}`);
        }
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

test("protocol 2: the previous point ends where the service's canvas is cleared; the hello's area", TEST, async () => {
    // Each step: the reply or message, then a report with pressure that must draw nothing.
    const pressed = [[5000, 3000, 600, 0], [5102, 3000, 600, 5]];
    const service = await stub2({ hello: { ...HELLO, mapping: { ...HELLO.mapping,
        drawable: { minX: 1, minY: 1, maxX: 395, maxY: 409 } } } });
    const pad = await connect(service.url, options);
    const lines = [];
    pad.addEventListener("ink", (e) => lines.push(e.detail.lines));
    const [socket] = service.server.clients;
    const send = (text) => socket.send(text);
    const signing = pad.startSign();
    send(ink(pressed));                       // 399 lies outside the hello's area: no line
    send(ink([[4000, 3000, 0, 0], [4102, 3000, 600, 5]]));   // 313 -> 321: a line
    // Inside the area: without the reset each would draw from the report before it.
    const inside = [[4204, 3000, 600, 9]];
    for (const reply of [OK, CANCEL])
        send(reply), send(ink(inside));
    await signing;
    const again = pad.startSign();
    send(ink(inside));
    await until(() => lines.length === 5);
    assert.deepEqual(lines, [[], [{ x1: 313, y1: 194, x2: 321, y2: 194, width: 3 }], [], [], []]);
    await pad.close();
    await assert.rejects(again, (e) => e.code === "closed");
    await service.stop();
});

test("protocol 2: the pad unplugged while signing ends the signing with no-pad", TEST, async () => {
    const service = await stub2({ script: ['{"typeName":"PadxPad","attached":false}'] });
    const pad = await connect(service.url, options);
    const events = [];
    pad.addEventListener("pad", (e) => events.push(e.detail.attached));
    await assert.rejects(pad.startSign(), (e) => e.code === "no-pad" && e.reason === "not-attached"
        && e.message === MESSAGES["no-pad:not-attached"]);
    assert.deepEqual([events, pad.padAttached], [[false], false]);
    await pad.close();
    await service.stop();
});
