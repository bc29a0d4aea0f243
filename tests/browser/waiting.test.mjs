// The client's waits and its letting go, against stub services (node --test): connect() that
// waits for the service and for the pad, a signing restarted on replug, closing after a
// signature, and a page that goes away (pagehide).
import { test } from "node:test";
import assert from "node:assert/strict";

import { connect, MESSAGES } from "../../clients/js/padx42.js";
import { freePort, HELLO, image, OK, options, permissions, PNG, signData, STEP, stub, stub2, TEST,
    UNSIGN, until, web, WebSocket } from "./stubs.mjs";

const UNPLUGGED = '{"typeName":"PadxPad","attached":false}';
const PLUGGED = '{"typeName":"PadxPad","attached":true}';
const noPadHello = { ...HELLO, pad: { ...HELLO.pad, attached: false } };
// Until a condition holds, for waits longer than until()'s default.
const eventually = (fn) => until(fn, 4000);

test("connect({wait}) waits for the service to come, and tells what it waits for", TEST, async (t) => {
    const cases = [
        { name: "protocol 2", start: (port) => stub2({ port }), protocol: 2, received: [] },
        { name: "protocol 1 (an older service)", start: (port) => stub({ port }), protocol: 1,
          received: ["TavoCloseSign"] },
    ];
    for (const c of cases) {
        await t.test(`${c.name}: the service starts while the page waits`, STEP, async () => {
            const port = await freePort();
            const waited = [];
            let service = null;
            const connecting = connect(`ws://127.0.0.1:${port}`, { ...options, wait: true,
                onWaiting: (d) => waited.push([d.for, d.reason, d.error.code, d.error.message]) });
            await eventually(() => waited.length > 0);
            // Told once, however many attempts it makes.
            await new Promise((r) => setTimeout(r, 700));
            assert.deepEqual(waited, [["service", "unreachable", "unreachable", MESSAGES.unreachable]]);
            service = await c.start(port);
            const pad = await connecting;
            assert.equal(pad.protocol, c.protocol);
            assert.deepEqual(service.received, c.received);
            await pad.close();
            await service.stop();
        });
    }
    await t.test("a duration: rejected with what it waited for once it has passed", STEP, async () => {
        const port = await freePort();
        const began = Date.now();
        await assert.rejects(connect(`ws://127.0.0.1:${port}`, { ...options, wait: 800 }),
            (e) => e.code === "unreachable");
        const took = Date.now() - began;
        assert.ok(took >= 800 && took < 2500, `rejected after ${took} ms`);
    });
    await t.test("protocol 2, another page holds the service: waits until it lets go", STEP, async () => {
        const service = await stub2();
        const first = await connect(service.url, options);
        const waited = [];
        const connecting = connect(service.url, { ...options, wait: true,
            onWaiting: (d) => waited.push([d.for, d.reason]) });
        await eventually(() => waited.length > 0);
        assert.deepEqual(waited, [["service", "busy"]]);
        await first.close();
        const second = await connecting;
        assert.equal(second.protocol, 2);
        await second.close();
        await service.stop();
    });
    await t.test("protocol 1 silence is not waited on: each attempt raises a box on the desk", STEP, async () => {
        const service = await stub({ mode: "silent" });
        const began = Date.now();
        await assert.rejects(connect(service.url, { ...options, wait: 3000 }),
            (e) => e.code === "busy" && e.reason === "no-answer");
        assert.ok(Date.now() - began < 2000);
        assert.deepEqual(service.received, ["TavoCloseSign"], "one attempt only");
        await service.stop();
    });
    await t.test("a refusal that waiting cannot mend is told at once: origin", STEP, async () => {
        const port = await freePort();
        const { WebSocketServer } = await import("./stubs.mjs");
        const server = new WebSocketServer({ host: "127.0.0.1", port });
        server.on("connection", (socket) => socket.close(1008, "origin not allowed"));
        const waited = [];
        await assert.rejects(connect(`ws://127.0.0.1:${port}`, { ...options, wait: true,
            onWaiting: (d) => waited.push(d.for) }), (e) => e.code === "origin");
        assert.deepEqual(waited, []);
        await new Promise((r) => server.close(r));
    });
    await t.test("the signal ends the wait with closed", STEP, async () => {
        const port = await freePort();
        const controller = new AbortController();
        const connecting = connect(`ws://127.0.0.1:${port}`, { ...options, wait: true, signal: controller.signal });
        setTimeout(() => controller.abort(), 300);
        await assert.rejects(connecting, (e) => e.code === "closed" && /signal/.test(e.detail));
    });
});

test("connect({wait, waitForPad}): protocol 2 waits for the pad as well", TEST, async (t) => {
    await t.test("the pad is plugged in while the page waits", STEP, async () => {
        const service = await stub2({ hello: noPadHello });
        const waited = [];
        let resolved = false;
        const connecting = connect(service.url, { ...options, wait: true, waitForPad: true,
            onWaiting: (d) => waited.push([d.for, d.reason, d.error.message]) });
        connecting.then(() => { resolved = true; });
        await eventually(() => waited.length > 0);
        assert.deepEqual(waited, [["pad", "not-attached", MESSAGES["no-pad:not-attached"]]]);
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(resolved, false, "not before the pad is there");
        service.active().send(PLUGGED);
        const pad = await connecting;
        assert.equal(pad.padAttached, true);
        await pad.close();
        await service.stop();
    });
    await t.test("no pad within the duration: no-pad, and the connection is let go", STEP, async () => {
        const service = await stub2({ hello: noPadHello });
        await assert.rejects(connect(service.url, { ...options, wait: 600, waitForPad: true }),
            (e) => e.code === "no-pad" && e.reason === "not-attached");
        await eventually(() => service.active() === null);
        assert.deepEqual(service.received, ["TavoCloseSocket"]);
        await service.stop();
    });
    await t.test("a pad attached at the hello: no wait", STEP, async () => {
        const service = await stub2();
        const waited = [];
        const pad = await connect(service.url, { ...options, wait: true, waitForPad: true,
            onWaiting: (d) => waited.push(d.for) });
        assert.deepEqual([pad.padAttached, waited], [true, []]);
        await pad.close();
        await service.stop();
    });
    await t.test("protocol 1 has no pad state: connected without waiting for one", STEP, async () => {
        const service = await stub();
        const pad = await connect(service.url, { ...options, wait: true, waitForPad: true });
        assert.deepEqual([pad.protocol, pad.padAttached], [1, null]);
        await pad.close();
        await service.stop();
    });
});

test("restartOnReplug: a signing the unplugging interrupts starts again, new and empty", TEST, async (t) => {
    const cases = [
        { name: "the connect() option", connectWith: { restartOnReplug: true }, signWith: {} },
        { name: "startSign()'s own", connectWith: {}, signWith: { restartOnReplug: true } },
        // The service forgets a bind at each TavoStartSign: the restarted signing is bound again.
        { name: "with a document: bound again before the new start", connectWith: {},
          signWith: { restartOnReplug: true, document: "sha256:" + "0f".repeat(32) } },
    ];
    for (const c of cases) {
        await t.test(c.name, STEP, async () => {
            // The first signing: ink, then the pad goes. Its second: the signature.
            let starts = 0;
            const service = await stub2({ script: [(socket) => {
                starts += 1;
                if (starts === 1) {
                    socket.send('{"typeName":"PadxInk","points":[[5130,2210,0,1],[5200,2300,500,6]]}');
                    socket.send(UNPLUGGED);
                } else {
                    socket.send(OK);
                    socket.send(image(PNG));
                    socket.send(signData([[100, 100, 0, 0.5]]));
                }
            }] });
            const pad = await connect(service.url, { ...options, ...c.connectWith });
            const events = [];
            for (const type of ["waiting", "restart", "start", "pad"])
                pad.addEventListener(type, (e) => events.push(type === "waiting" ? `waiting ${e.detail.for}`
                    : type === "pad" ? `pad ${e.detail.attached}` : type));
            const signing = pad.startSign(c.signWith);
            await eventually(() => events.includes("waiting pad"));
            assert.deepEqual(events, ["start", "waiting pad", "pad false"]);
            service.active().send(PLUGGED);
            const result = await signing;
            assert.equal(result.kind, "signature");
            assert.deepEqual(result.points, [[100, 100, 0, 0.5]], "only the new signing's data");
            assert.deepEqual(events, ["start", "waiting pad", "pad false", "restart", "start", "pad true"]);
            const bind = c.signWith.document
                ? [JSON.stringify({ typeName: "PadxBind", document: c.signWith.document })] : [];
            assert.deepEqual(service.received, [...bind, "TavoStartSign", ...bind, "TavoStartSign"]);
            await pad.close();
            await service.stop();
        });
    }
    await t.test("stopSign() while the pad is away ends the signing: no restart on replug", STEP, async () => {
        const service = await stub2({ script: [UNPLUGGED] });
        const pad = await connect(service.url, { ...options, restartOnReplug: true });
        const waiting = new Promise((r) => pad.addEventListener("waiting", r, { once: true }));
        const signing = pad.startSign();
        await waiting;
        assert.equal((await pad.stopSign()).kind, "stopped");
        assert.equal((await signing).kind, "stopped");
        service.active().send(PLUGGED);
        await eventually(() => pad.padAttached);
        await new Promise((r) => setTimeout(r, 100));
        assert.deepEqual(service.received, ["TavoStartSign", "TavoCloseSign"]);
        await pad.close();
        await service.stop();
    });
});

test("closeAfterSign: the connection is closed after a signature, not after unsigned", TEST, async (t) => {
    const cases = [
        { name: "a signature, the connect() option", script: [OK, image(PNG), signData([])],
          connectWith: { closeAfterSign: true }, signWith: {}, closes: true },
        { name: "a signature, startSign()'s own", script: [OK, image(PNG), signData([])],
          connectWith: {}, signWith: { closeAfterSign: true }, closes: true },
        { name: "a signature, not asked", script: [OK, image(PNG), signData([])],
          connectWith: {}, signWith: {}, closes: false },
        { name: "nothing drawn: the signer is asked again", script: [OK, UNSIGN],
          connectWith: { closeAfterSign: true }, signWith: {}, closes: false },
    ];
    for (const c of cases) {
        await t.test(c.name, STEP, async () => {
            const service = await stub2({ script: c.script });
            const pad = await connect(service.url, { ...options, ...c.connectWith });
            const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
            await pad.startSign(c.signWith);
            if (c.closes) {
                const detail = await closed;
                assert.deepEqual([detail.byClient, detail.error], [true, null]);
                assert.deepEqual(service.received, ["TavoStartSign", "TavoCloseSocket"]);
            } else {
                await new Promise((r) => setTimeout(r, 200));
                assert.deepEqual([pad.isOpen, service.received], [true, ["TavoStartSign"]]);
                await pad.close();
            }
            await service.stop();
        });
    }
});

// A page's window that counts the pagehide listeners it holds.
class CountingWindow extends EventTarget {
    constructor() {
        super();
        this.listeners = new Set();
    }
    addEventListener(type, listener, options) {
        if (type === "pagehide")
            this.listeners.add(listener);
        super.addEventListener(type, listener, options);
    }
    removeEventListener(type, listener, options) {
        if (type === "pagehide")
            this.listeners.delete(listener);
        super.removeEventListener(type, listener, options);
    }
}

test("connect() lets go of the page's pagehide once it settles", TEST, async (t) => {
    await t.test("served: only the client's own listener stays, until it closes", STEP, async () => {
        const service = await stub2();
        const page = new CountingWindow();
        const pad = await connect(service.url, { ...options, window: page });
        assert.equal(page.listeners.size, 1);
        await pad.close();
        assert.equal(page.listeners.size, 0);
        await service.stop();
    });
    await t.test("served, closeOnPagehide: false: none stays", STEP, async () => {
        const service = await stub2();
        const page = new CountingWindow();
        const pad = await connect(service.url, { ...options, window: page, closeOnPagehide: false });
        assert.equal(page.listeners.size, 0);
        await pad.close();
        await service.stop();
    });
    await t.test("waited for the service, then served", STEP, async () => {
        const port = await freePort();
        const page = new CountingWindow();
        const waited = [];
        const connecting = connect(`ws://127.0.0.1:${port}`, { ...options, wait: true, window: page,
            onWaiting: (d) => waited.push(d.for) });
        await eventually(() => waited.length > 0);
        const service = await stub2({ port });
        const pad = await connecting;
        assert.equal(page.listeners.size, 1);
        await pad.close();
        assert.equal(page.listeners.size, 0);
        await service.stop();
    });
    await t.test("rejected: none stays", STEP, async () => {
        const port = await freePort();
        const page = new CountingWindow();
        await assert.rejects(connect(`ws://127.0.0.1:${port}`, { ...options, window: page }),
            (e) => e.code === "unreachable");
        assert.equal(page.listeners.size, 0);
        await assert.rejects(connect(`ws://127.0.0.1:${port}`, { ...options, wait: 300, window: page }),
            (e) => e.code === "unreachable");
        assert.equal(page.listeners.size, 0);
    });
});

test("pagehide: the page lets go of the service, and every wait ends", TEST, async (t) => {
    await t.test("a connected page closes the pad and the connection", STEP, async () => {
        const service = await stub2();
        const page = new EventTarget();
        const pad = await connect(service.url, { ...options, window: page });
        const signing = pad.startSign();
        const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
        page.dispatchEvent(new Event("pagehide"));
        const detail = await closed;
        assert.deepEqual([detail.byClient, detail.error], [true, null]);
        await assert.rejects(signing, (e) => e.code === "closed");
        assert.deepEqual(service.received, ["TavoStartSign", "TavoCloseSocket"]);
        await eventually(() => service.active() === null);
        await service.stop();
    });
    await t.test("closeOnPagehide: false keeps it", STEP, async () => {
        const service = await stub2();
        const page = new EventTarget();
        const pad = await connect(service.url, { ...options, window: page, closeOnPagehide: false });
        page.dispatchEvent(new Event("pagehide"));
        await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual([pad.isOpen, service.received], [true, []]);
        await pad.close();
        await service.stop();
    });
    await t.test("a connect() that waits for the service", STEP, async () => {
        const port = await freePort();
        const page = new EventTarget();
        const connecting = connect(`ws://127.0.0.1:${port}`, { ...options, wait: true, window: page });
        setTimeout(() => page.dispatchEvent(new Event("pagehide")), 300);
        await assert.rejects(connecting, (e) => e.code === "closed" && /pagehide/.test(e.detail));
    });
    await t.test("err.connection of a dismissed prompt", STEP, async () => {
        const perms = permissions("prompt");
        const page = new EventTarget();
        // Held for the signer, then refused while still prompt: the prompt was closed.
        class Dismissed extends EventTarget {
            constructor() {
                super();
                setTimeout(() => this.onclose?.({ code: 1006, reason: "" }), 500);
            }
            close() {}
        }
        const error = await connect("ws://127.0.0.1:1", web(perms, { WebSocket: Dismissed, window: page }))
            .then(() => assert.fail("connected"), (e) => e);
        assert.equal(error.code, "dismissed");
        page.dispatchEvent(new Event("pagehide"));
        await assert.rejects(error.connection, (e) => e.code === "closed" && /pagehide/.test(e.detail));
    });
});

test("connect({wait}) from the web, the service not running: unreachable waits, no prompt told", STEP, async () => {
    // Chromium with the page's host on loopback, or the service not there: refused at once
    // while the permission reads "prompt".
    const port = await freePort();
    const perms = permissions("prompt");
    const told = [];
    const waited = [];
    const connecting = connect(`ws://127.0.0.1:${port}`, web(perms, { WebSocket, wait: true,
        onPermission: (d) => told.push(d.state), onWaiting: (d) => waited.push([d.for, d.reason]) }));
    await eventually(() => waited.length > 0);
    const service = await stub2({ port });
    const pad = await connecting;
    assert.deepEqual([told, waited], [[], [["service", "unreachable"]]]);
    await pad.close();
    await service.stop();
});
