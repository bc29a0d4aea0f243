// The client module's protocol handling against a stub service (node --test). Each stub plays
// one of the service's behaviours: the active page's answers, the silence a refused page gets,
// a dropped connection. The browser test runs the same module against the real service.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

import { connect, parseReply, PadxError } from "../../clients/js/padx42.js";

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

const options = { WebSocket, probeTimeout: 500 };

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
            && e.code === "busy" && /another page/.test(e.message));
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
            (e) => e.code === "unreachable" && /is the service running/.test(e.message));
    });
});

test("a dropped connection rejects what waits and says so in the close event", async () => {
    const service = await stub({ mode: "drop" });
    const pad = await connect(service.url, options);
    const closed = new Promise((r) => pad.addEventListener("close", (e) => r(e.detail)));
    await assert.rejects(pad.startSign(), (e) => e.code === "dropped");
    const detail = await closed;
    assert.equal(detail.byClient, false);
    assert.equal(detail.error.code, "dropped");
    await assert.rejects(pad.startSign(), (e) => e.code === "state");
    await service.stop();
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
