// padx42.js: a page's side of the padx42 signature service, as one dependency-free ES module.
//
//   import { connect } from "./padx42.js";
//   const pad = await connect();                  // ws://127.0.0.1:12349
//   pad.preview(document.querySelector("canvas"));   // the ink, live, as the signer writes
//   const result = await pad.startSign();         // resolves when the signer acts
//   if (result.kind === "signature") img.src = result.dataUrl;
//   await pad.close();
//
// The service speaks two protocols. Protocol 2, asked for with the path /v2, greets the page
// that it serves with a PadxHello (its version, the pad, the canvas), streams the ink while the
// signer writes, sends the pen data after the image, and tells a refused page PadxBusy. connect()
// asks for it and waits about a second for the hello; an older service sends none, and then the
// client carries on with protocol 1 on the same connection.
//
// Protocol 1 sends nothing at all to a page that connects while another one holds the
// service. connect() tells the two apart with a probe there: it sends "TavoCloseSign" as the
// page's first message. The service answers that on the active page, always, with a TavoError
// reply (and tells the pad to stop signing, which it is not doing yet); a refused page gets
// silence. No answer within probeTimeout means "busy". The probe costs one round trip, and it
// opens the pad at connect time rather than at the first startSign.
//
// The wire of both protocols is written down in docs/protocol.md.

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
const PADX_PREFIX = '{"typeName":"Padx';
// The close code with which the service refuses a page whose origin it does not serve.
const ORIGIN_REFUSED = 1008;
// The reason of that close when the page runs as another user than the service.
const OTHER_USER_REASON = "connection from another user";
// The close code with which a protocol-2 service refuses a page while it serves another.
const BUSY_CLOSE = 4001;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// The canvas and the mapping from the pad's raw values to it, as the service draws; the hello of
// a protocol-2 service carries its own, which take their place.
export const DEFAULT_CANVAS = Object.freeze({ width: 800, height: 420 });
// A line is drawn only when both of its ends lie in the drawable range of canvas pixels.
export const DEFAULT_MAPPING = Object.freeze({ rawMaxX: 10206, scaleX: 800, rawMaxY: 7422,
    scaleY: 480, pressureScale: 0.0009765625, widthFactor: 6,
    drawable: Object.freeze({ minX: 1, minY: 1, maxX: 799, maxY: 409 }) });

// What the signer is told for each failure, in English. A key is a code, or "code:reason" for a
// more precise text; connect()'s messages option replaces any of them (for another language).
export const MESSAGES = {
    unreachable: "The signature pad service does not answer on this computer. Is padx42 "
        + "running? It sits in the system tray: start it, then try again.",
    blocked: "This browser stopped the page from reaching the signature pad: the site is not "
        + "allowed to reach apps on this device. To allow it, click the icon at the left of the "
        + "address bar (site settings), allow \"apps and services on this device\" (local "
        + "network access), and try again. The site's administrator can also allow it in "
        + "advance for every computer.",
    "blocked:frame": "This signing form is shown inside another site's page, and that page does "
        + "not let it reach the signature pad. You cannot change this yourself: the site's "
        + "administrator must allow it on the page that contains the form.",
    unanswered: "Your browser is still asking whether this site may use the signature pad on "
        + "this computer. Choose Allow in its prompt near the address bar: the page connects as "
        + "soon as you do.",
    dismissed: "The browser's question whether this site may use the signature pad was closed "
        + "without an answer. Try again (or reload the page) to be asked again, and choose "
        + "Allow; or allow \"apps and services on this device\" in the site settings behind the "
        + "icon at the left of the address bar.",
    insecure: "This page is not served over https, so the browser will not let it reach the "
        + "signature pad on this computer. The site must be served over https.",
    origin: "The signature pad service on this computer does not accept pages from this site. "
        + "The administrator must add the site to allowed-origins in /etc/padx42/padx42.conf "
        + "on this computer.",
    user: "The signature pad service on this computer belongs to another user who is still "
        + "logged in, and serves only that user's programs. That user must log out (or quit "
        + "padx42) before you can sign here.",
    busy: "Another page is using the signature pad. Close that page (or finish signing there), "
        + "then try again.",
    "busy:no-answer": "The signature pad service does not answer this page. Another page may be "
        + "using it (close that page, then try again), or the pad could not be opened (a box on "
        + "the desktop then says so).",
    "no-pad": "The signature pad cannot be used right now. Check that it is plugged in, then try "
        + "again.",
    "no-pad:not-attached": "The signature pad is not connected. Plug it into this computer, then "
        + "try again.",
    "no-pad:no-interface": "The device that is plugged in does not work as this signature pad. "
        + "Check that the right pad is connected; unplug it and plug it in again.",
    "no-pad:access": "The signature pad is connected, but this computer does not let the service "
        + "use it. Ask your administrator to give access to the pad.",
    "no-pad:open-failed": "The signature pad could not be opened. Unplug it, plug it in again, "
        + "then try again.",
    dropped: "The connection to the signature pad service was lost: the service stopped. Start "
        + "padx42 again, then try again.",
    closed: "This page ended the connection to the signature pad.",
    state: "The signature pad is not ready for this now.",
    "state:signing": "A signature is already being taken: finish it on the pad first.",
    "state:closed": "The connection to the signature pad is closed. Connect again.",
    "state:protocol": "The signature pad service on this computer is too old for this. Install "
        + "a newer padx42.",
    protocol: "The signature pad service did not understand this page. Install the same "
        + "version of padx42 and of the page's client.",
};

// Why something failed: err.code is one of
//   "unreachable"  nothing answers at the address (the service is not running)
//   "blocked"      the browser stopped the connection: this site may not reach apps on this
//                  device (the signer refused); reason "frame": the page is in a frame whose
//                  embedding page does not delegate the permission (allow=)
//   "unanswered"   the browser's prompt is still open when permissionTimeout ends;
//                  err.connection connects by itself once the signer allows
//   "dismissed"    the signer closed the browser's prompt without an answer; err.connection
//                  connects by itself if they allow the site in its settings
//   "insecure"     the page is not a secure context and not served from this machine: the
//                  browser never lets it reach the service; serve it over https
//   "origin"       the service refused this page's origin (not in allowed-origins of the
//                  computer's /etc/padx42/padx42.conf)
//   "user"         the service belongs to another user of this computer and serves only theirs
//   "busy"         another page holds the service (reason "no-answer": an older service that
//                  answers nothing, which may also mean that the pad could not be opened)
//   "no-pad"       the pad cannot be opened; err.reason: "not-attached", "no-interface",
//                  "access" or "open-failed"
//   "dropped"      the connection ended without close() (the service quit or crashed)
//   "closed"       the client was closed by close() before the awaited reply came
//   "state"        a call that the connection cannot take now (reason "closed", "signing",
//                  "protocol")
//   "protocol"     the service answered a protocol-2 message with an error of its own
// err.message is the text for the signer (connect()'s messages option, else English);
// err.detail is the developer's: what happened on the wire, in English.
export class PadxError extends Error {
    constructor(code, message, details = {}) {
        super(message);
        this.name = "PadxError";
        this.code = code;
        this.detail = "";
        Object.assign(this, details);
    }
}

// The signer's text for a code (and reason): the page's own messages first, the precise text
// before the general one, then English.
function textFor(messages, code, reason) {
    const keys = reason ? [`${code}:${reason}`, code] : [code];
    for (const table of [messages, MESSAGES])
        for (const key of keys)
            if (typeof table[key] === "string")
                return table[key];
    return code;
}

function failure(messages, code, detail, details = {}) {
    const reason = details.reason;
    return new PadxError(code, textFor(messages, code, reason), { detail, ...details });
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

// A protocol-2 message of the service as an object, or null for any other text.
export function parseMessage(text) {
    if (typeof text !== "string" || !text.startsWith(PADX_PREFIX))
        return null;
    try {
        const message = JSON.parse(text);
        return message && typeof message === "object" && !Array.isArray(message)
            && typeof message.typeName === "string" ? message : null;
    } catch (e) {
        return null;
    }
}

// The pad's raw values on the canvas, as the service maps them: single precision, truncated.
const f32 = Math.fround;
function mapper(mapping = DEFAULT_MAPPING) {
    const m = { ...DEFAULT_MAPPING, ...mapping };
    const area = { ...DEFAULT_MAPPING.drawable, ...m.drawable };
    return {
        x: (raw) => Math.trunc(f32(f32(raw / m.rawMaxX) * m.scaleX)),
        y: (raw) => Math.trunc(f32(f32(raw / m.rawMaxY) * m.scaleY)),
        width: (pressure) => Math.trunc(f32(f32(pressure * m.pressureScale) * m.widthFactor)),
        drawable: (x, y) => x >= area.minX && x <= area.maxX && y >= area.minY && y <= area.maxY,
    };
}

// Turns pen reports into the lines the service's canvas draws for them, keeping the previous
// point between calls: a report with pressure draws from the previous report's point (whatever
// its pressure), when both ends lie in the drawable area. The first report after a reset (a
// clear of the canvas: TavoStartSign, PadxClear, TavoOK, TavoCancel) draws nothing.
// Each line is {x1, y1, x2, y2, width}, in canvas pixels; width is what is drawn, at least 1
// (the service's width 0 is its thinnest line).
export class InkTracer {
    constructor(mapping = DEFAULT_MAPPING) {
        this.map = mapper(mapping);
        this.previous = null;
    }

    reset() {
        this.previous = null;
    }

    // points: [[rawX, rawY, pressure, t], ...]; returns the lines they add.
    add(points) {
        const lines = [];
        const { map } = this;
        for (const [rawX, rawY, pressure] of points) {
            const x = map.x(rawX);
            const y = map.y(rawY);
            const from = this.previous;
            if (pressure > 0 && from && map.drawable(x, y) && map.drawable(from[0], from[1]))
                lines.push({ x1: from[0], y1: from[1], x2: x, y2: y,
                    width: Math.max(1, map.width(pressure)) });
            this.previous = [x, y];
        }
        return lines;
    }
}

// The lines that a list of pen reports draws on an empty canvas.
export function inkLines(points, mapping = DEFAULT_MAPPING) {
    return new InkTracer(mapping).add(points);
}

// Draws lines on a 2D context as the service does: black, round caps, each line on its own.
export function drawLines(context, lines, color = "#000") {
    context.save();
    context.strokeStyle = color;
    context.lineCap = "round";
    context.lineJoin = "round";
    for (const line of lines) {
        context.lineWidth = line.width;
        context.beginPath();
        context.moveTo(line.x1, line.y1);
        context.lineTo(line.x2, line.y2);
        context.stroke();
    }
    context.restore();
}

// The lines as an SVG document of the canvas's size: each line a path of its own, as the
// service draws each on its own (where two overlap, their soft edges add up as on the canvas),
// in groups of one width; black, round caps.
export function linesToSvg(lines, { width = DEFAULT_CANVAS.width, height = DEFAULT_CANVAS.height,
    color = "#000" } = {}) {
    let body = "";
    let groupWidth = null;
    for (const line of lines) {
        if (line.width !== groupWidth) {
            body += `${groupWidth === null ? "" : "</g>\n"}<g stroke-width="${line.width}">`;
            groupWidth = line.width;
        }
        body += `<path d="M${line.x1} ${line.y1}L${line.x2} ${line.y2}"/>`;
    }
    if (groupWidth !== null)
        body += "</g>\n";
    return '<?xml version="1.0" encoding="UTF-8"?>\n'
        + `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" `
        + `viewBox="0 0 ${width} ${height}">\n`
        + `<g fill="none" stroke="${color}" stroke-linecap="round">\n${body}</g>\n</svg>\n`;
}

function base64ToBytes(base64) {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// What a signature reply carries. The service sends an empty message when it could not write
// the image: then empty is true and there is no picture. points (protocol 2) are the pen
// reports since the last clear, [[x, y, p, t], ...]; null from an older service, and where the
// service sealed them: then sealed is {format: "cms", base64, bytes} (the DER), else null.
function signatureResult(base64, points = null, dropped = 0, canvas = DEFAULT_CANVAS,
    mapping = DEFAULT_MAPPING, sealed = null) {
    const svg = (options = {}) => (points === null ? null
        : linesToSvg(inkLines(points, mapping), { ...canvas, ...options }));
    if (base64 === "")
        return { kind: "signature", empty: true, base64: "", dataUrl: null, blob: null, points,
            dropped, sealed, svg };
    const bytes = base64ToBytes(base64);
    return {
        kind: "signature",
        empty: false,
        base64,
        dataUrl: "data:image/png;base64," + base64,
        blob: new Blob([bytes], { type: "image/png" }),
        bytes,
        points,
        dropped,
        sealed,
        svg,
    };
}

// What startSign({ document }) binds the signing to: "sha256:" and 64 hex digits.
const DOCUMENT_HASH = /^sha256:[0-9a-fA-F]{64}$/;

// How long a protocol-2 client waits for the pen data after the image before it gives the
// signature without it.
const SIGN_DATA_WAIT = 2000;

// A connected page. Events (CustomEvent, the object in event.detail):
//   "reply"      every reply of the service: {typeName, message?}
//   "ok"         TavoOK: the signer pressed confirm (a "signature" or "unsigned" follows)
//   "signature"  TavoSignBase64: {kind, empty, base64, dataUrl, blob, bytes, points, svg()}
//   "unsigned"   TavoUnSign: confirm with nothing drawn: {kind, message}
//   "cancel"     TavoCancel: {kind}
//   "stopped"    TavoError, the service's answer to stopSign(): {kind, message}
//   "ink"        protocol 2: pen reports as the signer writes: {points, lines}
//   "start"      protocol 2: startSign() sent TavoStartSign, which clears the canvas
//   "clear"      protocol 2: the canvas was cleared (the pad's clear button, or clear())
//   "pad"        protocol 2: the pad was unplugged or plugged in again: {attached}; a
//                startSign() that waits when it goes is rejected with "no-pad"
//   "error"      protocol 2: the service reported an error that no awaited call took: {error}
//                (a PadxError: "no-pad", or "protocol" for a Padx message it did not take)
//   "message"    protocol 2: every Padx message of the service, as an object
//   "unknown"    a text that is none of the replies (ignored otherwise): {text}
//   "close"      the connection ended: {code, reason, byClient, dropped, error}; error (a
//                PadxError "dropped" or "origin") is set when the client did not ask for it
//                and no promise of the client was rejected with it: each connection reports its
//                loss once, to the awaited call if there is one, else to this event
export class PadClient extends EventTarget {
    constructor(socket, url, { hello = null, messages = {} } = {}) {
        super();
        this.url = url;
        this.socket = socket;
        this.messages = messages;
        this.isOpen = true;
        this.closing = false;
        this.waiters = [];  // {kinds, resolve, reject, sign?}
        this.held = null;   // protocol 2: a signature waiting for its pen data
        this.protocol = hello ? 2 : 1;
        this.version = hello && typeof hello.version === "string" ? hello.version : null;
        this.padAttached = hello && hello.pad && typeof hello.pad.attached === "boolean"
            ? hello.pad.attached : null;
        this.pad = hello && hello.pad ? { ...hello.pad } : null;
        this.canvas = { ...DEFAULT_CANVAS, ...(hello && hello.canvas) };
        this.mapping = { ...DEFAULT_MAPPING, ...(hello && hello.mapping) };
        this.hello = hello;
        this.tracer = new InkTracer(this.mapping);
        socket.onmessage = (event) => this.handleMessage(event.data);
        socket.onclose = (event) => this.handleClose(event);
        socket.onerror = () => {};
    }

    // The pad starts taking the signature. Resolves with what the signer did next:
    // {kind: "signature"|"unsigned"|"cancel"} or {kind: "stopped"} after stopSign(). Rejected
    // with "state" while an earlier startSign() still waits. document (protocol 2):
    // "sha256:<64 hex>" of the document signed, which the service's sealed pen data names; a
    // document that is not one, or a service of protocol 1, rejects with "state" before anything
    // is sent.
    startSign({ document = null } = {}) {
        if (this.waiters.some((w) => w.sign))
            return Promise.reject(this.error("state", "startSign() called while an earlier one "
                + "still waits for the signer", { reason: "signing" }));
        if (document !== null && (typeof document !== "string" || !DOCUMENT_HASH.test(document)))
            return Promise.reject(this.error("state", "startSign({ document }) needs \"sha256:\" "
                + "and the 64 hex digits of the document's SHA-256", { reason: "document" }));
        if (document !== null && this.protocol < 2)
            return Promise.reject(this.error("state", "startSign({ document }) needs protocol 2; "
                + "this service speaks protocol 1", { reason: "protocol" }));
        if (document !== null && this.isOpen && !this.closing)
            this.socket.send(JSON.stringify({ typeName: "PadxBind", document }));
        const signing = this.request("TavoStartSign",
            ["signature", "unsigned", "cancel", "stopped"], { sign: true });
        // For a protocol-2 page, TavoStartSign clears the service's canvas.
        if (this.protocol >= 2 && this.isOpen) {
            this.tracer.reset();
            this.emit("start", {});
        }
        return signing;
    }

    // The pad stops signing. Resolves with the service's answer, {kind: "stopped", message}.
    stopSign() {
        return this.request("TavoCloseSign", ["stopped"]);
    }

    // Protocol 2: clears the canvas as the pad's clear button does. Resolves once the service
    // has (it answers PadxClear, which the "clear" event also tells).
    clear() {
        if (this.protocol < 2)
            return Promise.reject(this.error("state", "clear() needs protocol 2; this service "
                + "speaks protocol 1", { reason: "protocol" }));
        return this.request('{"typeName":"PadxClear"}', ["clear"], { padx: true });
    }

    // The next reply of one of these kinds (default: anything the signer does).
    next(kinds = ["signature", "unsigned", "cancel"]) {
        return this.wait(kinds, {});
    }

    wait(kinds, extra) {
        if (!this.isOpen || this.closing)
            return Promise.reject(this.error("state", "the connection to padx42 is closed",
                { reason: "closed" }));
        return new Promise((resolve, reject) =>
            this.waiters.push({ kinds, resolve, reject, ...extra }));
    }

    // Draws the ink on a <canvas> as the signer writes, with the service's rules, and clears it
    // whenever the service's canvas is cleared (start, clear, confirm, cancel). The canvas is
    // given the service canvas's size times scale (CSS may size it otherwise). Returns a
    // function that stops it.
    preview(canvas, { scale = 1, color = "#000" } = {}) {
        canvas.width = this.canvas.width * scale;
        canvas.height = this.canvas.height * scale;
        const context = canvas.getContext("2d");
        context.setTransform(scale, 0, 0, scale, 0, 0);
        const wipe = () => context.clearRect(0, 0, this.canvas.width, this.canvas.height);
        const ink = (event) => drawLines(context, event.detail.lines, color);
        const handlers = { ink, start: wipe, clear: wipe, ok: wipe, cancel: wipe };
        for (const [type, handler] of Object.entries(handlers))
            this.addEventListener(type, handler);
        return () => {
            for (const [type, handler] of Object.entries(handlers))
                this.removeEventListener(type, handler);
        };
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

    error(code, detail, details = {}) {
        return failure(this.messages, code, detail, details);
    }

    // Sends one of the protocol's messages; the next reply of these kinds settles the promise.
    request(text, kinds, extra = {}) {
        const answer = this.wait(kinds, extra);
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

    // Rejects the waiters that match; true when there was one.
    rejectWaiters(match, error) {
        const hit = this.waiters.filter(match);
        this.waiters = this.waiters.filter((w) => !match(w));
        for (const w of hit)
            w.reject(error);
        return hit.length > 0;
    }

    handleMessage(data) {
        const padx = parseMessage(data);
        if (padx) {
            this.handlePadx(padx);
            return;
        }
        const reply = parseReply(data);
        if (!reply) {
            this.emit("unknown", { text: typeof data === "string" ? data : "<binary>" });
            return;
        }
        this.release();
        this.emit("reply", reply);
        let kind;
        let result;
        switch (reply.typeName) {
        case "TavoOK":
            this.tracer.reset();
            this.emit("ok", {});
            return;
        case "TavoSignBase64":
            if (this.protocol >= 2) {
                // The pen data follows at once; the signature is told with it.
                this.held = { base64: reply.message,
                    timer: setTimeout(() => this.release(), SIGN_DATA_WAIT) };
                return;
            }
            kind = "signature";
            result = signatureResult(reply.message);
            break;
        case "TavoUnSign":
            kind = "unsigned";
            result = { kind, message: reply.message };
            break;
        case "TavoCancel":
            this.tracer.reset();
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

    // Tells a held signature, with its pen data when it came (else points null), or its seal.
    release(points = null, dropped = 0, sealed = null) {
        const held = this.held;
        if (!held)
            return;
        this.held = null;
        clearTimeout(held.timer);
        const result = signatureResult(held.base64, points, dropped, this.canvas, this.mapping,
            sealed);
        this.emit("signature", result);
        this.settle("signature", result);
    }

    handlePadx(message) {
        this.emit("message", message);
        const points = Array.isArray(message.points) ? message.points : [];
        switch (message.typeName) {
        case "PadxInk":
            this.emit("ink", { points, lines: this.tracer.add(points) });
            return;
        case "PadxSignData":
            this.release(points, Number(message.dropped) || 0);
            return;
        case "PadxSealed": {
            const base64 = typeof message.data === "string" ? message.data : "";
            this.release(null, 0, { format: String(message.format), base64,
                bytes: base64ToBytes(base64) });
            return;
        }
        case "PadxClear":
            this.tracer.reset();
            this.emit("clear", {});
            this.settle("clear", {});
            return;
        case "PadxPad":
            this.padAttached = message.attached === true;
            // A signing that was going on ends with the pad: a new startSign() once it is back.
            if (!this.padAttached)
                this.rejectWaiters((w) => w.sign, this.error("no-pad", "the pad was unplugged "
                    + "while the page was signing", { reason: "not-attached" }));
            this.emit("pad", { attached: this.padAttached });
            return;
        case "PadxError": {
            // The pen data could not be sealed: the signature comes without it, and the error.
            if (message.code === "seal-failed")
                this.release();
            const noPad = message.code === "no-pad";
            if (noPad && message.reason === "not-attached")
                this.padAttached = false;
            const error = noPad
                ? this.error("no-pad", String(message.message || "the pad cannot be opened"),
                    { reason: message.reason || null })
                : this.error("protocol",
                    `padx42 answered ${message.code}: ${message.message || ""}`,
                    { reason: message.code || null });
            // No pad: whatever waits for the signer will not come; a refused Padx message:
            // the call that sent it.
            if (!this.rejectWaiters(noPad ? (w) => !w.padx : (w) => w.padx, error))
                this.emit("error", { error });
            return;
        }
        default:
            // A message of a newer service: "message" told it.
        }
    }

    handleClose(event) {
        if (!this.isOpen)
            return;
        this.isOpen = false;
        clearTimeout(this.closeTimer);
        this.release();
        const byClient = this.closing;
        let error = null;
        if (!byClient && event.code === ORIGIN_REFUSED)
            error = originError(this.messages, event);
        else if (!byClient)
            error = this.error("dropped", `the connection to padx42 ended (code ${event.code})`,
                { closeCode: event.code });
        const told = this.rejectWaiters(() => true,
            error || this.error("closed", "close() was called while this call waited"));
        this.emit("close", { code: event.code, reason: event.reason, byClient,
            dropped: error !== null, error: told ? null : error });
    }
}

// The names under which browsers know the permission for a page from the web to reach this
// machine: "loopback-network" (Chromium and Firefox), "local-network-access" (Chromium only).
export const PERMISSION_NAMES = ["loopback-network", "local-network-access"];
// What an embedding page writes on its <iframe> to let the frame ask for the permission.
export const FRAME_ALLOW = 'allow="local-network-access; loopback-network"';

function originError(messages, event) {
    if (event.reason === OTHER_USER_REASON)
        return failure(messages, "user", "padx42 closed the connection with code 1008 "
            + "(connection from another user): the service belongs to another user of this "
            + "computer and serves only that user's programs", { closeCode: ORIGIN_REFUSED });
    return failure(messages, "origin", "padx42 closed the connection with code 1008 (origin not "
        + "allowed): this page's origin is not in allowed-origins of /etc/padx42/padx42.conf "
        + "(or in the build's default list when the file sets none)",
    { closeCode: ORIGIN_REFUSED });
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

// Whether the page is in a frame whose embedding page withholds the permission (no allow=):
// Chromium's document.featurePolicy tells it.
function frameWithholds(env) {
    if (!env.framed || !env.featurePolicy || typeof env.featurePolicy.allowsFeature !== "function")
        return false;
    try {
        const features = typeof env.featurePolicy.features === "function"
            ? env.featurePolicy.features() : PERMISSION_NAMES;
        return PERMISSION_NAMES.some((name) => features.includes(name)
            && !env.featurePolicy.allowsFeature(name));
    } catch (e) {
        return false;
    }
}

// What stands between this page and the service, before connecting, so a page can prepare its
// signer. Resolves with
//   {secure, local, framed, frameAllows, permission, permissionName, asks, canReach, status}
// secure: the page is a secure context. local: the page is served from this machine (the
// browser's local network rules do not apply). framed: the page is in a frame; frameAllows:
// false when the embedding page does not delegate the permission (allow=), which only it can
// fix. permission: "granted" | "denied" | "prompt" for a page from elsewhere, or null where the
// browser knows none of PERMISSION_NAMES (or the page is local); permissionName: the name that
// answered; status: its PermissionStatus. asks: the browser holds the connection until the
// signer allows it ("prompt": they will be asked). canReach: false when the browser will
// certainly not connect (denied, or a page that is neither secure nor local in a browser that
// asks), true otherwise.
// Options (for runtimes other than a page): permissions, isSecureContext, location, framed,
// featurePolicy.
export async function checkAccess(options = {}) {
    const env = pageEnvironment(options);
    const local = !env.location || env.location.protocol === "file:"
        || isLoopbackHost(env.location.hostname || "");
    const secure = env.isSecureContext !== false;
    const found = local ? null : await queryPermission(env.permissions);
    const permission = found ? found.status.state : null;
    const asks = found !== null && found.enforced;
    return {
        secure, local, framed: env.framed, frameAllows: local || !frameWithholds(env),
        permission, permissionName: found ? found.name : null, asks,
        canReach: local || !asks || (secure && permission !== "denied"),
        status: found ? found.status : null,
    };
}

function pageEnvironment(options) {
    const g = globalThis;
    let framed = false;
    try {
        framed = g.window !== undefined && g.window.top !== g.window.self;
    } catch (e) {
        framed = true;
    }
    return {
        permissions: "permissions" in options ? options.permissions : g.navigator?.permissions,
        isSecureContext: "isSecureContext" in options ? options.isSecureContext : g.isSecureContext,
        location: "location" in options ? options.location : g.location,
        framed: "framed" in options ? options.framed : framed,
        featurePolicy: "featurePolicy" in options ? options.featurePolicy
            : g.document?.featurePolicy,
    };
}

// The protocol-2 address for a service address: the path /v2 when none is given.
export function protocol2Url(url) {
    try {
        const parsed = new URL(url);
        if (parsed.pathname === "/" || parsed.pathname === "")
            parsed.pathname = "/v2";
        return parsed.href;
    } catch (e) {
        return url;
    }
}

// The connections that wait for the signer to allow the site, by address: a new connect() to
// the same address ends the old wait, so that one allow makes one connection.
const watching = new Map();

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
// Rejects with a PadxError "unreachable", "busy", "blocked", "unanswered", "dismissed",
// "insecure", "origin" or "user". "unanswered" and "dismissed" carry err.connection, a promise
// of the PadClient that the client makes by itself once the signer allows the site (rejected
// with "blocked" when they refuse, "closed" when signal aborts or a new connect() takes over).
export async function connect(url = DEFAULT_URL, options = {}) {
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
    const aborted = () => error("closed", "the connect() signal was aborted");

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
            resolve(new PadClient(socket, wireUrl, { hello, messages }));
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
            promptTimer = setTimeout(() => asking() && tell("prompt"), 300);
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
        // Still "prompt": the browser refused this attempt without an answer (the prompt was
        // closed with its ×, or none could be shown). The signer may still allow the site in
        // its settings, or be asked again by a new connect().
        tell("dismissed");
        throw error("dismissed", "the browser refused the connection while the permission is "
            + "still \"prompt\": the prompt was closed without an answer; a new connect() asks "
            + "again, err.connection resolves if the site is allowed in its settings",
        { permission: "prompt", connection: watch() });
    }
}
