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
// The close code with which the service refuses a page whose origin it does not serve.
const ORIGIN_REFUSED = 1008;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Why something failed: err.code is one of
//   "unreachable"  nothing answers at the address (the service is not running)
//   "blocked"      the browser stopped the connection: this site may not reach apps on this
//                  device (the signer refused, or has not allowed it yet)
//   "insecure"     the page is not a secure context and not served from this machine: the
//                  browser never lets it reach the service; serve it over https
//   "origin"       the service refused this page's origin (not in allowed-origins of the
//                  computer's /etc/padx42/padx42.conf)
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
        let error = null;
        if (!byClient && event.code === ORIGIN_REFUSED)
            error = originError();
        else if (!byClient)
            error = new PadxError("dropped", `the connection to padx42 ended (code ${event.code})`,
                { closeCode: event.code });
        const waiters = this.waiters;
        this.waiters = [];
        for (const w of waiters)
            w.reject(error || new PadxError("closed", "the client was closed"));
        this.emit("close", { code: event.code, reason: event.reason, byClient, error });
    }
}

// The names under which browsers know the permission for a page from the web to reach this
// machine: "loopback-network" (Chromium and Firefox), "local-network-access" (Chromium only).
export const PERMISSION_NAMES = ["loopback-network", "local-network-access"];

// What the signer is told for each failure; shown as it is.
export const MESSAGES = {
    blocked: "This browser stopped the page from reaching the signature pad: the site is not "
        + "allowed to reach apps on this device. To allow it, click the icon at the left of the "
        + "address bar (site settings), allow \"apps and services on this device\" (local "
        + "network access), and try again. The site's administrator can also allow it in "
        + "advance for every computer.",
    insecure: "This page is not served over https, so the browser will not let it reach the "
        + "signature pad on this computer. The site must be served over https.",
    origin: "The signature pad service on this computer does not accept pages from this site. "
        + "The administrator must add the site to allowed-origins in /etc/padx42/padx42.conf "
        + "on this computer.",
};

function originError() {
    return new PadxError("origin", MESSAGES.origin, { closeCode: ORIGIN_REFUSED });
}

// Whether a host name or address is this machine's own: the browser applies no local network
// rules to a page from there.
function isLoopbackHost(host) {
    const h = host.toLowerCase().replace(/^\[|\]$/g, "").replace(/\.$/, "");
    return h === "localhost" || h.endsWith(".localhost") || h === "::1"
        || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// The permission's status under the first name this browser knows, and whether the browser
// holds pages from the web to it: only Chromium, which alone knows "local-network-access",
// does so today; Firefox knows "loopback-network" but lets such pages through unasked.
async function queryPermission(permissions) {
    if (!permissions || typeof permissions.query !== "function")
        return null;
    const known = {};
    for (const name of PERMISSION_NAMES) {
        try {
            const status = await permissions.query({ name });
            if (status && typeof status.state === "string")
                known[name] = status;
        } catch (e) {
            // This browser does not know the name.
        }
    }
    const name = PERMISSION_NAMES.find((n) => known[n]);
    return name ? { name, status: known[name], enforced: "local-network-access" in known } : null;
}

// What stands between this page and the service, before connecting, so a page can prepare its
// signer. Resolves with
//   {secure, local, permission, permissionName, asks, canReach, status}
// secure: the page is a secure context. local: the page is served from this machine (the
// browser's local network rules do not apply). permission: "granted" | "denied" | "prompt" for
// a page from elsewhere, or null where the browser knows none of PERMISSION_NAMES (or the page
// is local); permissionName: the name that answered; status: its PermissionStatus. asks: the
// browser holds the connection until the signer allows it ("prompt": they will be asked).
// canReach: false when the browser will certainly not connect (denied, or a page that is
// neither secure nor local in a browser that asks), true otherwise.
// Options (for runtimes other than a page): permissions, isSecureContext, location.
export async function checkAccess(options = {}) {
    const env = pageEnvironment(options);
    const local = !env.location || env.location.protocol === "file:"
        || isLoopbackHost(env.location.hostname || "");
    const secure = env.isSecureContext !== false;
    const found = local ? null : await queryPermission(env.permissions);
    const permission = found ? found.status.state : null;
    const asks = found !== null && found.enforced;
    return {
        secure, local, permission, permissionName: found ? found.name : null, asks,
        canReach: local || !asks || (secure && permission !== "denied"),
        status: found ? found.status : null,
    };
}

function pageEnvironment(options) {
    const g = globalThis;
    return {
        permissions: "permissions" in options ? options.permissions : g.navigator?.permissions,
        isSecureContext: "isSecureContext" in options ? options.isSecureContext : g.isSecureContext,
        location: "location" in options ? options.location : g.location,
    };
}

// Opens a connection to the service and makes sure this page is the one it serves.
// Options: probe (default true; false skips the busy check), probeTimeout (ms, default 2000),
// openTimeout (ms, default 5000), permissionTimeout (ms, default 60000: how long to wait for the
// signer to answer the browser's prompt), onPermission (called with {state, name} when the
// browser asks the signer, state "prompt", and when the answer comes: "granted" or "denied"),
// WebSocket (a constructor, for runtimes without a global one).
// Rejects with a PadxError "unreachable", "busy", "blocked", "insecure" or "origin".
//
// A page from the web needs the signer's permission before the browser lets it reach this
// machine (Chromium; Firefox does not ask today). While the permission is "prompt", the
// connection attempt waits for the signer's answer rather than for openTimeout; it fails with
// "blocked" once the answer is no, or when none came within permissionTimeout.
export async function connect(url = DEFAULT_URL, options = {}) {
    const { probe = true, probeTimeout = 2000, openTimeout = 5000, permissionTimeout = 60000,
        onPermission = () => {} } = options;
    const Socket = options.WebSocket || globalThis.WebSocket;
    const access = await checkAccess(options);
    const status = access.status;
    const asking = () => access.asks && status.state === "prompt";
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

    // One attempt: resolves with an open, served client, or rejects with why not. A failure
    // before the connection opened is turned into a PadxError by the caller, which knows the
    // permission's state by then.
    const attempt = () => new Promise((resolve, reject) => {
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
        let promptTimer = null;
        const finish = () => {
            done = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            if (status)
                status.removeEventListener?.("change", onChange);
        };
        const fail = (error) => {
            if (done)
                return;
            finish();
            socket.onopen = socket.onclose = socket.onerror = socket.onmessage = null;
            try {
                socket.close();
            } catch (e) {
                // Not open yet: nothing to close.
            }
            reject(error);
        };
        const notOpened = () => fail(null);
        const unreachable = () => fail(new PadxError("unreachable",
            `padx42 does not answer at ${url}: is the service running?`));
        // While the signer is being asked, the browser holds the connection until they answer.
        const waitOpen = () => {
            clearTimeout(timer);
            if (asking())
                timer = setTimeout(notOpened, Math.max(0, permissionTimeout - (Date.now() - started)));
            else
                timer = setTimeout(unreachable, openTimeout);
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
        if (asking()) {
            status.addEventListener?.("change", onChange);
            // Only once the browser is seen to hold the connection: where it lets it through
            // unasked, the page should not flash "answer the prompt".
            promptTimer = setTimeout(() => asking() && tell("prompt"), 300);
        }
        socket.onerror = notOpened;
        // Firefox may report the service's refusal of the origin without the open before it.
        socket.onclose = (event) => {
            if (event.code === ORIGIN_REFUSED)
                fail(originError());
            else if (!opened)
                notOpened();
            else
                fail(new PadxError("dropped",
                    `padx42 closed the connection (code ${event.code})`, { closeCode: event.code }));
        };
        socket.onopen = () => {
            opened = true;
            clearTimeout(timer);
            clearTimeout(promptTimer);
            if (!probe) {
                finish();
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
                finish();
                resolve(new PadClient(socket, url));
            };
            socket.send("TavoCloseSign");
        };
    });

    // The signer's answer to the prompt, once it comes: the state, or null after the time left.
    const answer = () => new Promise((resolve) => {
        if (!asking()) {
            resolve(status.state);
            return;
        }
        const left = Math.max(0, permissionTimeout - (Date.now() - started));
        const timer = setTimeout(() => {
            status.removeEventListener?.("change", changed);
            resolve(null);
        }, left);
        function changed() {
            if (status.state === "prompt")
                return;
            clearTimeout(timer);
            status.removeEventListener?.("change", changed);
            resolve(status.state);
        }
        status.addEventListener?.("change", changed);
    });

    const blocked = () => new PadxError("blocked", MESSAGES.blocked,
        { permission: status ? status.state : null });
    for (;;) {
        try {
            const client = await attempt();
            if (told === "prompt")
                tell("granted");
            return client;
        } catch (error) {
            if (error === RETRY)
                continue;
            if (error)
                throw error;
        }
        // The connection never opened: why?
        if (!access.local && !access.secure && (access.asks || status === null))
            throw new PadxError("insecure", MESSAGES.insecure);
        if (!access.asks || status.state === "granted")
            throw new PadxError("unreachable",
                `padx42 does not answer at ${url}: is the service running?`);
        if (status.state === "denied") {
            if (told === "prompt")
                tell("denied");
            throw blocked();
        }
        // Still "prompt": the browser refused this attempt without an answer (the prompt was
        // dismissed, or none could be shown). The signer may still allow the site in its
        // settings: wait for that, then try again.
        tell("prompt");
        const state = await answer();
        if (state !== "granted") {
            if (state === "denied")
                tell("denied");
            throw blocked();
        }
    }
}
