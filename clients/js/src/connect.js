// connect(): a connection to the service, made sure to be the page it serves; with the wait
// option it waits for the service to come (and, where asked, for the pad) instead of failing.

import { failure } from "./messages.js";
import { onPageHide } from "./lifetime.js";
import { PAGE_GONE, reach } from "./reach.js";
import { DEFAULT_URL } from "./wire.js";

// The pause between attempts while the service is not there: short at first, so that a service
// that is starting is found at once, then at most every two seconds.
export const RETRY_FIRST = 250;
export const RETRY_MAX = 2000;

// How long connect() waits, in ms, for the option wait: true (no end, until signal or the page
// goes away), a number of ms, or false/0/absent (no wait: the first failure is told).
export function waitLimit(wait) {
    if (wait === true)
        return Infinity;
    return typeof wait === "number" && wait > 0 ? wait : 0;
}

// Whether connect() waits on after this failure: the service is not there, or (protocol 2) it
// serves another page, which said so. Not for protocol 1's silence (busy, no-answer): each
// attempt then raises a box on the signer's desktop.
export function worthWaiting(error) {
    return error.code === "unreachable" || error.code === "dropped"
        || (error.code === "busy" && error.reason !== "no-answer");
}

// The signal that ends connect()'s waits: the page's own signal, or the page going away.
function pageSignal(signal, pageWindow) {
    const controller = new AbortController();
    const abort = (reason) => {
        if (!controller.signal.aborted)
            controller.abort(reason);
    };
    const onAbort = () => abort(signal.reason);
    if (signal?.aborted)
        abort(signal.reason);
    signal?.addEventListener?.("abort", onAbort);
    const forget = onPageHide(pageWindow, () => abort(PAGE_GONE));
    return { signal: controller.signal, abort,
        done: () => { forget(); signal?.removeEventListener?.("abort", onAbort); } };
}

// Resolves after ms, or rejects with closed once signal aborts.
function pause(ms, signal, closed) {
    return new Promise((resolve, reject) => {
        if (signal.aborted) {
            reject(closed());
            return;
        }
        const onAbort = () => {
            clearTimeout(timer);
            reject(closed());
        };
        const timer = setTimeout(() => {
            signal.removeEventListener("abort", onAbort);
            resolve();
        }, ms);
        signal.addEventListener("abort", onAbort, { once: true });
    });
}

// Settles as promise does, or rejects with onLate() once ms have passed (Infinity: never).
function within(promise, ms, onLate) {
    if (ms === Infinity)
        return promise;
    let timer;
    const late = new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(onLate()), Math.max(0, ms));
    });
    return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Protocol 2: resolves once the client's pad is attached. Rejects (and closes the client) with
// no-pad when ms pass first, closed when signal aborts, or the client's error when the
// connection ends meanwhile.
function padAttached(client, ms, signal, error, closed) {
    return new Promise((resolve, reject) => {
        let timer = null;
        const finish = () => {
            clearTimeout(timer);
            client.removeEventListener("pad", onPad);
            client.removeEventListener("close", onClose);
            signal.removeEventListener("abort", onAbort);
        };
        const onPad = () => {
            if (client.padAttached) {
                finish();
                resolve(client);
            }
        };
        const onClose = (event) => {
            finish();
            reject(event.detail.error || closed());
        };
        const giveUp = (reason) => {
            finish();
            client.close();
            reject(reason);
        };
        const onAbort = () => giveUp(closed());
        client.addEventListener("pad", onPad);
        client.addEventListener("close", onClose);
        signal.addEventListener("abort", onAbort, { once: true });
        if (ms !== Infinity)
            timer = setTimeout(() => giveUp(error()), Math.max(0, ms));
        onPad();
    });
}

// Opens a connection to the service and makes sure this page is the one it serves.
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
// Waiting: wait (true, or a number of ms: rather than rejecting while the service is not running
// or, protocol 2, serves another page, try again until it serves this one; with the prompt still
// open at permissionTimeout, or closed, wait for the signer to allow the site), waitForPad
// (with wait, protocol 2 only: resolve once the pad is attached too), onWaiting (called with
// {for: "service" | "permission" | "pad", reason, error} each time what connect() waits for
// changes; error is the PadxError it would have rejected with, whose message the page may show).
// When wait ms end, connect() rejects with that error.
// The client: closeAfterSign, restartOnReplug, closeOnPagehide (see PadClient).
// Rejects with a PadxError "unreachable", "busy", "blocked", "unanswered", "dismissed",
// "insecure", "origin", "user" or, waiting for the pad, "no-pad". "unanswered" and "dismissed"
// carry err.connection, a promise of the PadClient that the client makes by itself once the
// signer allows the site (rejected with "blocked" when they refuse, "unreachable" when the
// service is then not there, "closed" when signal aborts, the page goes away or a new connect()
// takes over). A page that goes away (pagehide) ends every wait with "closed".
export async function connect(url = DEFAULT_URL, options = {}) {
    const { messages = {}, waitForPad = false, onWaiting = () => {}, closeOnPagehide = true } = options;
    const limit = waitLimit(options.wait);
    const ends = pageSignal(options.signal, closeOnPagehide ? options.window : null);
    const signal = ends.signal;
    const once = { ...options, signal };
    const closed = () => failure(messages, "closed", signal.reason === PAGE_GONE
        ? "the page went away (pagehide) while connect() waited"
        : "the connect() signal was aborted");
    let client;
    try {
        client = await (limit === 0 ? reach(url, once)
            : waitFor(url, once, { limit, waitForPad, onWaiting, messages, closed }));
    } catch (error) {
        if (limit === 0 && error.connection) {
            // err.connection goes on watching the permission: it too ends with the page.
            error.connection.then(ends.done, ends.done);
        } else {
            ends.done();
            // Whatever still waits for the signer's answer ends with this connect().
            ends.abort("ended");
        }
        throw error;
    }
    ends.done();
    return client;
}

// connect() with the wait option: attempts until one is served, or limit ms have passed.
async function waitFor(url, once, { limit, waitForPad, onWaiting, messages, closed }) {
    const { signal } = once;
    const deadline = Date.now() + limit;
    const left = () => deadline - Date.now();
    let waitingFor = null;
    const waiting = (what, error) => {
        const key = `${what}:${error.code}:${error.reason || ""}`;
        if (waitingFor === key)
            return;
        waitingFor = key;
        try {
            onWaiting({ for: what, reason: error.reason || error.code, error });
        } catch (e) {
            // The page's handler failing is no reason to stop waiting.
        }
    };
    let delay = RETRY_FIRST;
    for (;;) {
        let client;
        try {
            client = await reach(url, once);
        } catch (error) {
            let failed = error;
            if (error.connection) {
                // The signer is being asked, or closed the prompt: wait for their answer.
                waiting("permission", error);
                try {
                    client = await within(error.connection, left(), () => error);
                } catch (later) {
                    failed = later;
                }
            }
            if (!client) {
                if (failed.code === "closed" && signal.aborted)
                    throw closed();
                if (!worthWaiting(failed) || left() <= 0)
                    throw failed;
                waiting("service", failed);
                await pause(Math.min(delay, left()), signal, closed);
                if (left() <= 0)
                    throw failed;
                delay = Math.min(RETRY_MAX, delay * 2);
                continue;
            }
        }
        if (!waitForPad || client.protocol < 2 || client.padAttached !== false)
            return client;
        const noPad = () => failure(messages, "no-pad", "no pad was attached within "
            + `${limit} ms of waiting`, { reason: "not-attached" });
        waiting("pad", noPad());
        try {
            return await padAttached(client, left(), signal, noPad, closed);
        } catch (error) {
            if (!worthWaiting(error) || left() <= 0)
                throw error;
            // The service went away while the page waited for the pad: wait for it again.
            waiting("service", error);
        }
    }
}
