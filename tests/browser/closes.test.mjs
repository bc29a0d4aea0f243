// The client module's reading of the service's close codes and of the page's host, through its
// public exports only (node --test, beside client.test.mjs). Each close is one a page can get
// from padx42 (docs/protocol.md, "Close codes"), played by a stub that closes a page at once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";

import { checkAccess, connect } from "../../clients/js/padx42.js";

const modules = process.env.PADX42_NODE_MODULES;
if (!modules) {
    console.error("PADX42_NODE_MODULES is not set: run this through tests/browser/run.sh");
    process.exit(77);
}
const require = createRequire(path.join(modules, "padx42.cjs"));
const { WebSocketServer, WebSocket } = require("ws");

const STEP = { timeout: 5000 };
const TEST = { timeout: 15000 };
const options = { WebSocket, probeTimeout: 500, helloTimeout: 150 };

// A service that closes every page as soon as it has connected, with code and reason and
// nothing sent before.
async function closingStub(code, reason) {
    const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
    await new Promise((resolve) => server.once("listening", resolve));
    server.on("connection", (socket) => socket.close(code, reason));
    const url = `ws://127.0.0.1:${server.address().port}`;
    return { url, stop: () => new Promise((r) => server.close(r)) };
}

test("connect() tells each close of the service by its code and reason", TEST, async (t) => {
    const closes = [
        { code: 4001, reason: "busy", want: "busy" },
        { code: 1008, reason: "origin not allowed", want: "origin" },
        { code: 1008, reason: "connection from another user", want: "user" },
        { code: 1001, reason: "session not active", want: "dropped" },
        { code: 1013, reason: "too many connections", want: "dropped" },
    ];
    for (const c of closes) {
        for (const protocol of [2, 1]) {
            await t.test(`${c.code} ${c.reason}, protocol ${protocol}`, STEP, async () => {
                const service = await closingStub(c.code, c.reason);
                const began = Date.now();
                await assert.rejects(connect(service.url, { ...options, protocol }), (e) => {
                    assert.equal(e.code, c.want);
                    assert.equal(e.closeCode, c.code);
                    return true;
                });
                // Told by the close itself, not after a time-out.
                assert.ok(Date.now() - began < options.probeTimeout, "no time-out");
                await service.stop();
            });
        }
    }
});

test("checkAccess: which hosts are this machine's own", TEST, async (t) => {
    const hosts = [
        ["127.1.2.3", true],
        ["sign.localhost", true],
        ["localhost.", true],
        ["::1", true],
        ["[::1]", true],
        ["evil-localhost", false],
        ["localhost.example", false],
        ["128.0.0.1", false],
        ["127.0.0.1.nip.example", false],
    ];
    for (const [hostname, local] of hosts) {
        await t.test(`${hostname}: ${local ? "local" : "from the web"}`, STEP, async () => {
            const access = await checkAccess({ permissions: null, isSecureContext: true,
                location: { protocol: "https:", hostname } });
            assert.equal(access.local, local);
        });
    }
});
