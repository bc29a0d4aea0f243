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

// What an attempt rejects with besides a PadxError: RETRY, the site was allowed while it waited
// (a new attempt goes through at once); UNANSWERED, the prompt was still open at the deadline;
// null, the connection never opened (the caller tells why, knowing the permission by then).
const RETRY = Symbol("retry");
const UNANSWERED = Symbol("unanswered");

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
    const s = settingsOf(url, options);
    const p = permissionOf(await checkAccess(options), s);
    watching.get(s.wireUrl)?.(s.error("closed", "a new connect() to the same address took over"));
    const deadline = Date.now() + s.permissionTimeout;
    for (;;) {
        let failed;
        try {
            const client = await attempt(s, p, deadline);
            if (p.told === "prompt")
                p.tell("granted");
            return client;
        } catch (reason) {
            failed = reason;
        }
        if (failed === RETRY)
            continue;
        if (failed === UNANSWERED) {
            p.tell("unanswered");
            throw s.error("unanswered", "the browser still asks the signer for "
                + `"${p.access.permissionName}" after ${s.permissionTimeout} ms; err.connection `
                + "resolves once they allow it",
            { permission: "prompt", connection: watchPermission(s, p) });
        }
        throw failed || notOpened(s, p);
    }
}

// One reach()'s settings: its options with their defaults, the address it connects to, and the
// errors it makes.
function settingsOf(url, options) {
    const { protocol = 2, probe = true, probeTimeout = 2000, openTimeout = 5000,
        helloTimeout = 1000, permissionTimeout = 60000, onPermission = () => {},
        messages = {}, signal = null } = options;
    const wireUrl = protocol >= 2 ? protocol2Url(url) : url;
    const error = (code, detail, details) => failure(messages, code, detail, details);
    return {
        options, protocol, probe, probeTimeout, openTimeout, helloTimeout, permissionTimeout,
        onPermission, messages, signal, wireUrl, error,
        Socket: options.WebSocket || globalThis.WebSocket,
        unreachable: () => error("unreachable",
            `nothing answers at ${wireUrl}: is the service running, and listening there?`),
        aborted: () => error("closed", signal?.reason === PAGE_GONE
            ? "the page went away (pagehide) while connect() waited"
            : "the connect() signal was aborted"),
    };
}

// The browser's permission as one reach() sees it: whether the signer is being asked now, what
// the page was last told of it (onPermission hears each state once, not twice in a row), and the
// error of a refusal.
function permissionOf(access, s) {
    const status = access.status;
    const p = {
        access,
        status,
        told: null,
        asking: () => access.asks && status.state === "prompt",
        tell(state) {
            if (p.told === state)
                return;
            p.told = state;
            try {
                s.onPermission({ state, name: access.permissionName });
            } catch (e) {
                // The page's handler failing is no reason to fail the connection.
            }
        },
        blocked() {
            const framed = access.framed && !access.frameAllows;
            return s.error("blocked", framed
                ? "this page is in a frame whose embedding page does not delegate the permission: "
                    + `the <iframe> that shows it needs ${FRAME_ALLOW}`
                : `the browser refused this site the permission "${access.permissionName}" (the `
                    + "signer chose Block, or the site settings say so)",
            { permission: status ? status.state : null, ...(framed ? { reason: "frame" } : {}) });
        },
    };
    return p;
}

// One attempt, the socket's lifetime until the service serves the page: resolves with an open,
// served client, or rejects with why not (a PadxError, RETRY, UNANSWERED or null). While the
// signer is being asked, the browser holds the connection until they answer, at most until
// deadline.
function attempt(s, p, deadline) {
    return new Promise((resolve, reject) => {
        if (s.signal?.aborted) {
            reject(s.aborted());
            return;
        }
        let socket;
        try {
            socket = new s.Socket(s.wireUrl);
        } catch (e) {
            reject(s.error("unreachable", `cannot connect to ${s.wireUrl}: ${e.message}`));
            return;
        }
        let done = false;
        let opened = false;
        let timer = null;
        let promptTimer = null;
        const onAbort = () => fail(s.aborted());
        const finish = () => {
            done = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            p.status?.removeEventListener?.("change", onChange);
            s.signal?.removeEventListener?.("abort", onAbort);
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
        // What the greeting of the open socket (the hello, the probe) works with.
        const link = {
            socket,
            fail,
            served: (hello) => {
                finish();
                resolve(new PadClient(socket, s.wireUrl,
                    { ...s.options, hello, messages: s.messages }));
            },
            after: (ms, then) => {
                clearTimeout(timer);
                timer = setTimeout(then, ms);
            },
        };
        const notOpened = () => fail(null);
        // Allowed while this attempt waits: a new attempt goes through at once, whereas this
        // one may stay held (allowed from the site settings rather than in the prompt).
        const onChange = () => {
            if (opened || done)
                return;
            if (p.status.state === "denied")
                notOpened();
            else if (p.status.state === "granted")
                fail(RETRY);
        };
        if (p.asking() && deadline !== Infinity)
            timer = setTimeout(() => fail(p.asking() ? UNANSWERED : null),
                Math.max(0, deadline - Date.now()));
        else if (!p.asking())
            timer = setTimeout(() => fail(s.unreachable()), s.openTimeout);
        s.signal?.addEventListener?.("abort", onAbort);
        if (p.asking()) {
            p.status.addEventListener?.("change", onChange);
            // Only once the browser is seen to hold the connection: where it lets it through
            // unasked, the page should not flash "answer the prompt".
            promptTimer = setTimeout(() => p.asking() && p.tell("prompt"), PROMPT_SHOWN);
        }
        socket.onerror = notOpened;
        // Firefox may report the service's refusal of the origin without the open before it.
        socket.onclose = (event) => {
            if (event.code === ORIGIN_REFUSED)
                fail(originError(s.messages, event));
            else if (event.code === BUSY_CLOSE)
                fail(s.error("busy", "padx42 serves another page: it closed this connection with "
                    + `code ${BUSY_CLOSE} (busy)`, { closeCode: BUSY_CLOSE }));
            else if (!opened)
                notOpened();
            else
                fail(s.error("dropped", `padx42 closed the connection (code ${event.code}) before `
                    + "it served this page", { closeCode: event.code }));
        };
        socket.onopen = () => {
            opened = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            if (s.protocol < 2)
                probeProtocol1(link, s);
            else
                awaitHello(link, s);
        };
    });
}

// Protocol 2 on the open socket: the service greets the page it serves with PadxHello and tells
// a refused one PadxBusy. No word within helloTimeout: a service of protocol 1 only, probed as
// such on the same connection.
function awaitHello(link, s) {
    link.after(s.helloTimeout, () => probeProtocol1(link, s));
    link.socket.onmessage = (event) => {
        const message = parseMessage(event.data);
        if (message && message.typeName === "PadxHello")
            link.served(message);
        else if (message && message.typeName === "PadxBusy")
            link.fail(s.error("busy", "padx42 serves another page: it answered PadxBusy"));
    };
}

// Protocol 1 on the open socket: the probe, TavoCloseSign, which the service answers with a
// TavoError on the page it serves and with silence on a refused one; or nothing, where the page
// skips it.
function probeProtocol1(link, s) {
    if (!s.probe) {
        link.served(null);
        return;
    }
    link.after(s.probeTimeout, () => link.fail(s.error("busy", "padx42 accepted the connection "
        + `but did not answer the probe (TavoCloseSign) within ${s.probeTimeout} ms: another `
        + "page holds it, or it could not open the pad (it shows a box on the desktop)",
    { reason: "no-answer" })));
    link.socket.onmessage = (event) => {
        const reply = parseReply(event.data);
        if (reply && reply.typeName === "TavoError")
            link.served(null);
    };
    link.socket.send("TavoCloseSign");
}

// Why the connection never opened, from what the page and the permission say by then.
function notOpened(s, p) {
    const { access, status } = p;
    if (!access.local && !access.secure && (access.asks || status === null))
        return s.error("insecure", "the page is not a secure context (served over http from "
            + "another machine): Chromium lets only secure pages reach loopback");
    if (access.framed && !access.frameAllows && access.asks)
        return p.blocked();
    if (!access.asks || status.state === "granted")
        return s.unreachable();
    if (status.state === "denied") {
        if (p.told === "prompt")
            p.tell("denied");
        return p.blocked();
    }
    // Still "prompt", and the browser let go of the attempt before it could have asked: it
    // reached nothing that listens (the service is not running), or the page's host is this
    // machine under another name (a host mapped to 127.0.0.1), where nothing is asked.
    if (p.told !== "prompt")
        return s.error("unreachable", `nothing answers at ${s.wireUrl}: the browser refused the `
            + `connection within ${PROMPT_SHOWN} ms, before it could have asked the signer `
            + "(the permission is still \"prompt\"): is the service running?");
    // Still "prompt" after the browser held the attempt for the signer: the prompt was closed
    // with its × without an answer. The signer may still allow the site in its settings, or be
    // asked again by a new connect().
    p.tell("dismissed");
    return s.error("dismissed", "the browser refused the connection while the permission is "
        + "still \"prompt\": the prompt was closed without an answer; a new connect() asks "
        + "again, err.connection resolves if the site is allowed in its settings",
    { permission: "prompt", connection: watchPermission(s, p) });
}

// After the prompt went unanswered or was dismissed: keeps watching the permission, and connects
// once the signer allows the site. Ended by a new connect() to the same address, or by signal.
function watchPermission(s, p) {
    const { status } = p;
    let stop;
    const connection = new Promise((resolve, reject) => {
        const end = (reason) => {
            status.removeEventListener?.("change", changed);
            s.signal?.removeEventListener?.("abort", onAbort);
            if (watching.get(s.wireUrl) === stop)
                watching.delete(s.wireUrl);
            reject(reason);
        };
        const onAbort = () => end(s.aborted());
        stop = end;
        watching.set(s.wireUrl, stop);
        const refused = () => {
            p.tell("denied");
            end(p.blocked());
        };
        // A held attempt that goes through, or one made once the permission changes.
        const tryNow = () => {
            status.removeEventListener?.("change", changed);
            attempt(s, p, Infinity).then((client) => {
                if (watching.get(s.wireUrl) !== stop) {
                    client.close();
                    return;
                }
                watching.delete(s.wireUrl);
                s.signal?.removeEventListener?.("abort", onAbort);
                p.tell("granted");
                resolve(client);
            }, (reason) => {
                if (watching.get(s.wireUrl) !== stop)
                    return;
                if (reason === RETRY) {
                    tryNow();
                } else if (reason) {
                    end(reason);
                } else if (status.state === "denied") {
                    refused();
                } else if (status.state === "granted") {
                    end(s.unreachable());
                } else {
                    // Refused again while still "prompt": wait for the site settings.
                    status.addEventListener?.("change", changed);
                }
            });
        };
        function changed() {
            if (status.state === "granted")
                tryNow();
            else if (status.state === "denied")
                refused();
        }
        s.signal?.addEventListener?.("abort", onAbort);
        if (status.state === "granted")
            tryNow();
        else
            status.addEventListener?.("change", changed);
    });
    // A page that never looks at the promise gets no unhandled rejection.
    connection.catch(() => {});
    return connection;
}
