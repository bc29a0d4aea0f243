// padx42.js: a page's side of the padx42 signature service, as one dependency-free ES module.
//
//   import { connect } from "./padx42.js";
//   const pad = await connect();                  // ws://127.0.0.1:12349
//   const result = await pad.startSign();         // resolves when the signer acts
//   if (result.kind === "signature") img.src = result.dataUrl;
//   await pad.close();
//
// The service serves one page at a time and sends nothing at all to a page that connects while
// another one holds it. connect() tells the two apart with a probe: it sends "TavoCloseSign" as
// the page's first message. The service answers that on the active page, always, with a
// TavoError reply (and tells the pad to stop signing, which it is not doing yet); a refused page
// gets silence. No answer within probeTimeout means "busy". The probe costs one round trip, and
// it opens the pad at connect time rather than at the first startSign.

export const DEFAULT_URL = "ws://127.0.0.1:12349";

// The service's fixed replies, exactly as it sends them.
const FIXED = new Map([
    ['{"typeName":"TavoOK"}', { typeName: "TavoOK" }],
    ['{"typeName":"TavoCancel"}', { typeName: "TavoCancel" }],
    ['{"typeName":"TavoUnSign","message":"+请确认是否签字!"}',
     { typeName: "TavoUnSign", message: "+请确认是否签字!" }],
    ['{"typeName":"TavoError","message":"开始签字失败"}',
     { typeName: "TavoError", message: "开始签字失败" }],
]);
const IMAGE_PREFIX = '{"typeName":"TavoSignBase64","message":"';
const IMAGE_SUFFIX = '"}';
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Why something failed: err.code is one of
//   "unreachable"  nothing answers at the address (the service is not running)
//   "busy"         the service took the connection but answers nothing: another page holds it,
//                  or the pad could not be opened (either way a box on the desktop says which)
//   "dropped"      the connection ended without close() (the service quit or crashed)
//   "closed"       the client was closed by close() before the awaited reply came
//   "state"        a call that needs an open connection on a closed one
export class PadxError extends Error {
    constructor(code, message, details = {}) {
        super(message);
        this.name = "PadxError";
        this.code = code;
        Object.assign(this, details);
    }
}

// One of the service's replies as an object, or null for any text that is not one of them.
//   {typeName: "TavoOK"} | {typeName: "TavoCancel"} | {typeName: "TavoUnSign", message}
//   {typeName: "TavoError", message} | {typeName: "TavoSignBase64", message: "<base64>"}
export function parseReply(text) {
    if (typeof text !== "string")
        return null;
    const fixed = FIXED.get(text);
    if (fixed)
        return { ...fixed };
    if (text.startsWith(IMAGE_PREFIX) && text.endsWith(IMAGE_SUFFIX)
        && text.length >= IMAGE_PREFIX.length + IMAGE_SUFFIX.length) {
        const base64 = text.slice(IMAGE_PREFIX.length, text.length - IMAGE_SUFFIX.length);
        if (BASE64.test(base64))
            return { typeName: "TavoSignBase64", message: base64 };
    }
    return null;
}

function base64ToBytes(base64) {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// What a signature reply carries. The service sends an empty message when it could not write
// the image: then empty is true and there is no picture.
function signatureResult(base64) {
    if (base64 === "")
        return { kind: "signature", empty: true, base64: "", dataUrl: null, blob: null };
    const bytes = base64ToBytes(base64);
    return {
        kind: "signature",
        empty: false,
        base64,
        dataUrl: "data:image/png;base64," + base64,
        blob: new Blob([bytes], { type: "image/png" }),
        bytes,
    };
}

// A connected page. Events (CustomEvent, the object in event.detail):
//   "reply"      every reply of the service: {typeName, message?}
//   "ok"         TavoOK: the signer pressed confirm (a "signature" or "unsigned" follows)
//   "signature"  TavoSignBase64: {kind, empty, base64, dataUrl, blob, bytes}
//   "unsigned"   TavoUnSign: confirm with nothing drawn: {kind, message}
//   "cancel"     TavoCancel: {kind}
//   "stopped"    TavoError, the service's answer to stopSign(): {kind, message}
//   "unknown"    a text that is none of the replies (ignored otherwise): {text}
//   "close"      the connection ended: {code, reason, byClient, error?}; error (a PadxError
//                "dropped") is set when the client did not ask for it
export class PadClient extends EventTarget {
    constructor(socket, url) {
        super();
        this.url = url;
        this.socket = socket;
        this.isOpen = true;
        this.closing = false;
        this.waiters = [];  // {kinds, resolve, reject}
        socket.onmessage = (event) => this.handleMessage(event.data);
        socket.onclose = (event) => this.handleClose(event);
        socket.onerror = () => {};
    }

    // The pad starts taking the signature. Resolves with what the signer did next:
    // {kind: "signature"|"unsigned"|"cancel"} or {kind: "stopped"} after stopSign().
    startSign() {
        return this.request("TavoStartSign", ["signature", "unsigned", "cancel", "stopped"]);
    }

    // The pad stops signing. Resolves with the service's answer, {kind: "stopped", message}.
    stopSign() {
        return this.request("TavoCloseSign", ["stopped"]);
    }

    // The next reply of one of these kinds (default: anything the signer does).
    next(kinds = ["signature", "unsigned", "cancel"]) {
        if (!this.isOpen || this.closing)
            return Promise.reject(new PadxError("state", "the connection to padx42 is closed"));
        return new Promise((resolve, reject) => this.waiters.push({ kinds, resolve, reject }));
    }

    // Closes the pad and the connection. Resolves once the connection has ended.
    close() {
        if (!this.isOpen)
            return Promise.resolve();
        const ended = new Promise((resolve) =>
            this.addEventListener("close", () => resolve(), { once: true }));
        this.closing = true;
        try {
            this.socket.send("TavoCloseSocket");
        } catch (e) {
            // Already closing: the close event comes anyway.
        }
        // The service answers with a close frame; a service that does not is closed from here.
        this.closeTimer = setTimeout(() => this.socket.close(1000), 2000);
        return ended;
    }

    // Sends one of the protocol's messages; the next reply of these kinds settles the promise.
    request(text, kinds) {
        const answer = this.next(kinds);
        if (this.isOpen && !this.closing)
            this.socket.send(text);
        return answer;
    }

    emit(type, detail) {
        this.dispatchEvent(new CustomEvent(type, { detail }));
    }

    settle(kind, result) {
        const ready = this.waiters.filter((w) => w.kinds.includes(kind));
        this.waiters = this.waiters.filter((w) => !w.kinds.includes(kind));
        for (const w of ready)
            w.resolve(result);
    }

    handleMessage(data) {
        const reply = parseReply(data);
        if (!reply) {
            this.emit("unknown", { text: typeof data === "string" ? data : "<binary>" });
            return;
        }
        this.emit("reply", reply);
        let kind;
        let result;
        switch (reply.typeName) {
        case "TavoOK":
            this.emit("ok", {});
            return;
        case "TavoSignBase64":
            kind = "signature";
            result = signatureResult(reply.message);
            break;
        case "TavoUnSign":
            kind = "unsigned";
            result = { kind, message: reply.message };
            break;
        case "TavoCancel":
            kind = "cancel";
            result = { kind };
            break;
        case "TavoError":
            kind = "stopped";
            result = { kind, message: reply.message };
            break;
        }
        this.emit(kind, result);
        this.settle(kind, result);
    }

    handleClose(event) {
        if (!this.isOpen)
            return;
        this.isOpen = false;
        clearTimeout(this.closeTimer);
        const byClient = this.closing;
        const error = byClient ? null : new PadxError("dropped",
            `the connection to padx42 ended (code ${event.code})`, { closeCode: event.code });
        const waiters = this.waiters;
        this.waiters = [];
        for (const w of waiters)
            w.reject(error || new PadxError("closed", "the client was closed"));
        this.emit("close", { code: event.code, reason: event.reason, byClient, error });
    }
}

// Opens a connection to the service and makes sure this page is the one it serves.
// Options: probe (default true; false skips the busy check), probeTimeout (ms, default 2000),
// openTimeout (ms, default 5000), WebSocket (a constructor, for runtimes without a global one).
// Rejects with a PadxError "unreachable" or "busy".
export function connect(url = DEFAULT_URL, options = {}) {
    const { probe = true, probeTimeout = 2000, openTimeout = 5000 } = options;
    const Socket = options.WebSocket || globalThis.WebSocket;
    return new Promise((resolve, reject) => {
        let socket;
        try {
            socket = new Socket(url);
        } catch (e) {
            reject(new PadxError("unreachable", `cannot connect to ${url}: ${e.message}`));
            return;
        }
        let done = false;
        let opened = false;
        let timer = null;
        const fail = (error) => {
            if (done)
                return;
            done = true;
            clearTimeout(timer);
            socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
            try {
                socket.close();
            } catch (e) {
                // Not open yet: nothing to close.
            }
            reject(error);
        };
        const unreachable = () => fail(new PadxError("unreachable",
            `padx42 does not answer at ${url}: is the service running?`));
        timer = setTimeout(unreachable, openTimeout);
        socket.onerror = unreachable;
        socket.onclose = (event) => {
            if (!opened)
                unreachable();
            else
                fail(new PadxError("dropped",
                    `padx42 closed the connection (code ${event.code})`, { closeCode: event.code }));
        };
        socket.onopen = () => {
            opened = true;
            clearTimeout(timer);
            if (!probe) {
                done = true;
                resolve(new PadClient(socket, url));
                return;
            }
            timer = setTimeout(() => fail(new PadxError("busy",
                "padx42 accepted the connection but does not answer: another page is using it "
                + "(close or reload that page), or the pad could not be opened; a box on the "
                + "desktop tells which")), probeTimeout);
            socket.onmessage = (event) => {
                const reply = parseReply(event.data);
                if (!reply || reply.typeName !== "TavoError")
                    return;
                done = true;
                clearTimeout(timer);
                resolve(new PadClient(socket, url));
            };
            socket.send("TavoCloseSign");
        };
    });
}
