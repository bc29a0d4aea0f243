// One connect() without waiting: a connection to the service, made sure to be the page it serves,
// or the reason why not. connect() (connect.js) calls it again while it waits for the service.

import { checkAccess, FRAME_ALLOW } from "./access.js";
import { PadClient } from "./client.js";
import { failure, originError } from "./messages.js";
import { BUSY_CLOSE, DEFAULT_URL, ORIGIN_REFUSED, parseMessage, parseReply, protocol2Url } from "./wire.js";

// How long the browser must hold an attempt before the page is told that the signer is being
// asked: where the browser lets the page through unasked, the page should not flash "answer the
// prompt". It is also what tells a prompt that was shown and closed from a service that is not
// there: the browser asks only once it has reached something that listens, so an attempt that
// fails sooner was never held for the signer.
export const PROMPT_SHOWN = 300;

// The reason an AbortSignal is aborted with when the page goes away (pagehide).
export const PAGE_GONE = Symbol("pagehide");

// The connections that wait for the signer to allow the site, by address: a new connect() to
// the same address ends the old wait, so that one allow makes one connection.
const watching = new Map();

// Opens a connection to the service and makes sure this page is the one it serves, once.
// Options: protocol (2, the default: ask for protocol 2 and fall back to protocol 1 when no hello
// comes within helloTimeout, 1000 ms; 1: protocol 1 only), probe (default true; false
// skips protocol 1's busy check), probeTimeout (ms, default 2000), openTimeout (ms, default 5000),
// permissionTimeout (ms, default 60000: how long connect() waits for the signer to answer the
// browser's prompt before it rejects with "unanswered"), onPermission (called with
// {state, name} when the browser asks the signer, state "prompt", when the prompt is still open
// at permissionTimeout, "unanswered", closed without an answer, "dismissed", and when the
// answer comes: "granted" or "denied"), messages (the signer's texts by code, see MESSAGES),
// signal (an AbortSignal that ends any wait), WebSocket (a constructor, for runtimes without a
// global one).
// Rejects with a PadxError "unreachable", "busy", "blocked", "unanswered", "dismissed",
// "insecure", "origin" or "user". "unanswered" and "dismissed" carry err.connection, a promise
// of the PadClient that the client makes by itself once the signer allows the site (rejected
// with "blocked" when they refuse, "closed" when signal aborts or a new connect() takes over).
export async function reach(url = DEFAULT_URL, options = {}) {
    const { protocol = 2, probe = true, probeTimeout = 2000, openTimeout = 5000,
        helloTimeout = 1000, permissionTimeout = 60000, onPermission = () => {},
        messages = {}, signal = null } = options;
    const Socket = options.WebSocket || globalThis.WebSocket;
    const wireUrl = protocol >= 2 ? protocol2Url(url) : url;
    const error = (code, detail, details) => failure(messages, code, detail, details);
    const access = await checkAccess(options);
    const status = access.status;
    const asking = () => access.asks && status.state === "prompt";
    watching.get(wireUrl)?.(error("closed", "a new connect() to the same address took over"));
    let told = null;
    const tell = (state) => {
        if (told === state)
            return;
        told = state;
        try {
            onPermission({ state, name: access.permissionName });
        } catch (e) {
            // The page's handler failing is no reason to fail the connection.
        }
    };
    const started = Date.now();
    const RETRY = Symbol("retry");
    const UNANSWERED = Symbol("unanswered");
    const unreachable = () => error("unreachable",
        `nothing answers at ${wireUrl}: is the service running, and listening there?`);
    const aborted = () => error("closed", signal?.reason === PAGE_GONE
        ? "the page went away (pagehide) while connect() waited"
        : "the connect() signal was aborted");

    // One attempt: resolves with an open, served client, or rejects with why not. A failure
    // before the connection opened is turned into a PadxError by the caller, which knows the
    // permission's state by then.
    const attempt = (deadline) => new Promise((resolve, reject) => {
        if (signal?.aborted) {
            reject(aborted());
            return;
        }
        let socket;
        try {
            socket = new Socket(wireUrl);
        } catch (e) {
            reject(error("unreachable", `cannot connect to ${wireUrl}: ${e.message}`));
            return;
        }
        let done = false;
        let opened = false;
        let timer = null;
        let promptTimer = null;
        const onAbort = () => fail(aborted());
        const finish = () => {
            done = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            status?.removeEventListener?.("change", onChange);
            signal?.removeEventListener?.("abort", onAbort);
        };
        const fail = (reason) => {
            if (done)
                return;
            finish();
            socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
            try {
                socket.close();
            } catch (e) {
                // Not open yet: nothing to close.
            }
            reject(reason);
        };
        const served = (hello) => {
            finish();
            resolve(new PadClient(socket, wireUrl, { ...options, hello, messages }));
        };
        const notOpened = () => fail(null);
        // While the signer is being asked, the browser holds the connection until they answer.
        const waitOpen = () => {
            clearTimeout(timer);
            if (asking() && deadline !== Infinity)
                timer = setTimeout(() => fail(asking() ? UNANSWERED : null),
                    Math.max(0, deadline - Date.now()));
            else if (!asking())
                timer = setTimeout(() => fail(unreachable()), openTimeout);
        };
        // Allowed while this attempt waits: a new attempt goes through at once, whereas this
        // one may stay held (allowed from the site settings rather than in the prompt).
        const onChange = () => {
            if (opened || done)
                return;
            if (status.state === "denied")
                notOpened();
            else if (status.state === "granted")
                fail(RETRY);
        };
        waitOpen();
        signal?.addEventListener?.("abort", onAbort);
        if (asking()) {
            status.addEventListener?.("change", onChange);
            // Only once the browser is seen to hold the connection: where it lets it through
            // unasked, the page should not flash "answer the prompt".
            promptTimer = setTimeout(() => asking() && tell("prompt"), PROMPT_SHOWN);
        }
        socket.onerror = notOpened;
        // Firefox may report the service's refusal of the origin without the open before it.
        socket.onclose = (event) => {
            if (event.code === ORIGIN_REFUSED)
                fail(originError(messages, event));
            else if (event.code === BUSY_CLOSE)
                fail(error("busy", "padx42 serves another page: it closed this connection with "
                    + `code ${BUSY_CLOSE} (busy)`, { closeCode: BUSY_CLOSE }));
            else if (!opened)
                notOpened();
            else
                fail(error("dropped", `padx42 closed the connection (code ${event.code}) before `
                    + "it served this page", { closeCode: event.code }));
        };
        // Protocol 1: the probe, or nothing.
        const protocol1 = () => {
            if (!probe) {
                served(null);
                return;
            }
            clearTimeout(timer);
            timer = setTimeout(() => fail(error("busy", "padx42 accepted the connection but did "
                + `not answer the probe (TavoCloseSign) within ${probeTimeout} ms: another page `
                + "holds it, or it could not open the pad (it shows a box on the desktop)",
            { reason: "no-answer" })), probeTimeout);
            socket.onmessage = (event) => {
                const reply = parseReply(event.data);
                if (reply && reply.typeName === "TavoError")
                    served(null);
            };
            socket.send("TavoCloseSign");
        };
        socket.onopen = () => {
            opened = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            if (protocol < 2) {
                protocol1();
                return;
            }
            timer = setTimeout(protocol1, helloTimeout);
            socket.onmessage = (event) => {
                const message = parseMessage(event.data);
                if (message && message.typeName === "PadxHello")
                    served(message);
                else if (message && message.typeName === "PadxBusy")
                    fail(error("busy", "padx42 serves another page: it answered PadxBusy"));
            };
        };
    });

    // After the prompt went unanswered or was dismissed: keep watching the permission, and
    // connect once the signer allows the site. Ended by a new connect(), or by signal.
    const watch = () => {
        let stop;
        const connection = new Promise((resolve, reject) => {
            const end = (reason) => {
                status.removeEventListener?.("change", changed);
                signal?.removeEventListener?.("abort", onAbort);
                if (watching.get(wireUrl) === stop)
                    watching.delete(wireUrl);
                reject(reason);
            };
            const onAbort = () => end(aborted());
            stop = end;
            watching.set(wireUrl, stop);
            // A held attempt that goes through, or one made once the permission changes.
            const tryNow = () => {
                status.removeEventListener?.("change", changed);
                attempt(Infinity).then((client) => {
                    if (watching.get(wireUrl) !== stop) {
                        client.close();
                        return;
                    }
                    watching.delete(wireUrl);
                    signal?.removeEventListener?.("abort", onAbort);
                    tell("granted");
                    resolve(client);
                }, (reason) => {
                    if (watching.get(wireUrl) !== stop)
                        return;
                    if (reason === RETRY) {
                        tryNow();
                    } else if (reason) {
                        end(reason);
                    } else if (status.state === "denied") {
                        tell("denied");
                        end(blocked());
                    } else if (status.state === "granted") {
                        end(unreachable());
                    } else {
                        // Refused again while still "prompt": wait for the site settings.
                        status.addEventListener?.("change", changed);
                    }
                });
            };
            function changed() {
                if (status.state === "granted")
                    tryNow();
                else if (status.state === "denied") {
                    tell("denied");
                    end(blocked());
                }
            }
            signal?.addEventListener?.("abort", onAbort);
            if (status.state === "granted")
                tryNow();
            else
                status.addEventListener?.("change", changed);
        });
        // A page that never looks at the promise gets no unhandled rejection.
        connection.catch(() => {});
        return connection;
    };

    const blocked = () => {
        const framed = access.framed && !access.frameAllows;
        return error("blocked", framed
            ? "this page is in a frame whose embedding page does not delegate the permission: "
                + `the <iframe> that shows it needs ${FRAME_ALLOW}`
            : `the browser refused this site the permission "${access.permissionName}" (the `
                + "signer chose Block, or the site settings say so)",
        { permission: status ? status.state : null, ...(framed ? { reason: "frame" } : {}) });
    };
    for (;;) {
        let failed;
        try {
            const client = await attempt(started + permissionTimeout);
            if (told === "prompt")
                tell("granted");
            return client;
        } catch (reason) {
            failed = reason;
        }
        if (failed === RETRY)
            continue;
        if (failed === UNANSWERED) {
            tell("unanswered");
            throw error("unanswered", "the browser still asks the signer for "
                + `"${access.permissionName}" after ${permissionTimeout} ms; err.connection `
                + "resolves once they allow it",
            { permission: "prompt", connection: watch() });
        }
        if (failed)
            throw failed;
        // The connection never opened: why?
        if (!access.local && !access.secure && (access.asks || status === null))
            throw error("insecure", "the page is not a secure context (served over http from "
                + "another machine): Chromium lets only secure pages reach loopback");
        if (access.framed && !access.frameAllows && access.asks)
            throw blocked();
        if (!access.asks || status.state === "granted")
            throw unreachable();
        if (status.state === "denied") {
            if (told === "prompt")
                tell("denied");
            throw blocked();
        }
        // Still "prompt", and the browser let go of the attempt before it could have asked: it
        // reached nothing that listens (the service is not running), or the page's host is this
        // machine under another name (a host mapped to 127.0.0.1), where nothing is asked.
        if (told !== "prompt")
            throw error("unreachable", `nothing answers at ${wireUrl}: the browser refused the `
                + `connection within ${PROMPT_SHOWN} ms, before it could have asked the signer `
                + "(the permission is still \"prompt\"): is the service running?");
        // Still "prompt" after the browser held the attempt for the signer: the prompt was
        // closed with its × without an answer. The signer may still allow the site in its
        // settings, or be asked again by a new connect().
        tell("dismissed");
        throw error("dismissed", "the browser refused the connection while the permission is "
            + "still \"prompt\": the prompt was closed without an answer; a new connect() asks "
            + "again, err.connection resolves if the site is allowed in its settings",
        { permission: "prompt", connection: watch() });
    }
}
