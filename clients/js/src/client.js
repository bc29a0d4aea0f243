// A connected page: PadClient, and what a signature reply carries.

import { DEFAULT_CANVAS, DEFAULT_MAPPING, drawLines, InkTracer, inkLines, linesToSvg } from "./ink.js";
import { failure, originError } from "./messages.js";
import { onPageHide } from "./lifetime.js";
import { ORIGIN_REFUSED, parseMessage, parseReply } from "./wire.js";

function base64ToBytes(base64) {
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt(i);
    return bytes;
}

// What a signature reply carries. The service sends an empty message when it could not write
// the image: then empty is true and there is no picture. points (protocol 2) are the pen
// reports since the last clear, [[x, y, p, t], ...]; null from an older service.
function signatureResult(base64, points = null, dropped = 0, canvas = DEFAULT_CANVAS,
    mapping = DEFAULT_MAPPING) {
    const svg = (options = {}) => (points === null ? null
        : linesToSvg(inkLines(points, mapping), { ...canvas, ...options }));
    if (base64 === "")
        return { kind: "signature", empty: true, base64: "", dataUrl: null, blob: null, points,
            dropped, svg };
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
        svg,
    };
}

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
//                startSign() that waits when it goes is rejected with "no-pad", unless it
//                restarts on replug (restartOnReplug)
//   "waiting"    protocol 2, restartOnReplug: a signing waits for the pad to come back:
//                {for: "pad", reason: "not-attached", error}
//   "restart"    protocol 2, restartOnReplug: the pad is back and the interrupted signing
//                starts again, new and empty (TavoStartSign sent again; "start" follows)
//   "error"      protocol 2: the service reported an error that no awaited call took: {error}
//                (a PadxError: "no-pad", or "protocol" for a Padx message it did not take)
//   "message"    protocol 2: every Padx message of the service, as an object
//   "unknown"    a text that is none of the replies (ignored otherwise): {text}
//   "close"      the connection ended: {code, reason, byClient, dropped, error}; error (a
//                PadxError "dropped" or "origin") is set when the client did not ask for it
//                and no promise of the client was rejected with it: each connection reports its
//                loss once, to the awaited call if there is one, else to this event
// Options (connect() hands on its own): closeAfterSign (close once a startSign() resolves with
// a signature; default false), restartOnReplug (protocol 2: a signing that the pad's unplugging
// interrupts starts again, new and empty, once it is back; default false), closeOnPagehide
// (default true: the connection is closed when the page goes away), window (what fires
// pagehide; the page's own window by default).
export class PadClient extends EventTarget {
    constructor(socket, url, { hello = null, messages = {}, closeAfterSign = false,
        restartOnReplug = false, closeOnPagehide = true, window: pageWindow } = {}) {
        super();
        this.closeAfterSign = closeAfterSign;
        this.restartOnReplug = restartOnReplug;
        // A page that leaves (a reload, a link, the tab closed) lets go of the service at once,
        // rather than when the service notices that the connection is gone.
        this.forgetPage = closeOnPagehide ? onPageHide(pageWindow, () => this.leave()) : () => {};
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
    // with "state" while an earlier startSign() still waits. Options: closeAfterSign and
    // restartOnReplug, for this signing (default: connect()'s).
    startSign({ closeAfterSign = this.closeAfterSign, restartOnReplug = this.restartOnReplug } = {}) {
        if (this.waiters.some((w) => w.sign))
            return Promise.reject(this.error("state", "startSign() called while an earlier one "
                + "still waits for the signer", { reason: "signing" }));
        const signing = this.request("TavoStartSign",
            ["signature", "unsigned", "cancel", "stopped"], { sign: true, restart: restartOnReplug });
        // For a protocol-2 page, TavoStartSign clears the service's canvas.
        if (this.protocol >= 2 && this.isOpen) {
            this.tracer.reset();
            this.emit("start", {});
        }
        // Only a signature: after "unsigned" or "cancel" the signer is usually asked again.
        if (closeAfterSign)
            signing.then((result) => result.kind === "signature" && this.close(), () => {});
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

    // The page goes away: TavoCloseSocket and the close frame at once, with no wait for the
    // service's answer, which the page may not live to see.
    leave() {
        if (!this.isOpen)
            return;
        this.close();
        try {
            this.socket.close(1000, "pagehide");
        } catch (e) {
            // Closing already.
        }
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

    // Tells a held signature, with its pen data when it came (else points null).
    release(points = null, dropped = 0) {
        const held = this.held;
        if (!held)
            return;
        this.held = null;
        clearTimeout(held.timer);
        const result = signatureResult(held.base64, points, dropped, this.canvas, this.mapping);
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
        case "PadxClear":
            this.tracer.reset();
            this.emit("clear", {});
            this.settle("clear", {});
            return;
        case "PadxPad":
            this.padAttached = message.attached === true;
            if (this.padAttached)
                this.restartSigning();
            else
                this.interruptSigning();
            this.emit("pad", { attached: this.padAttached });
            return;
        case "PadxError": {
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

    // The pad was unplugged: a signing that was going on ends with it (a new startSign() once it
    // is back), or, with restartOnReplug, waits for it.
    interruptSigning() {
        const error = this.error("no-pad", "the pad was unplugged while the page was signing",
            { reason: "not-attached" });
        this.rejectWaiters((w) => w.sign && !w.restart, error);
        const waiting = this.waiters.filter((w) => w.sign && w.restart && !w.interrupted);
        for (const w of waiting)
            w.interrupted = true;
        if (waiting.length > 0)
            this.emit("waiting", { for: "pad", reason: "not-attached", error });
    }

    // The pad is back: an interrupted signing starts again, new and empty. The service opens the
    // pad again on TavoStartSign, and clears its canvas for it.
    restartSigning() {
        const interrupted = this.waiters.filter((w) => w.sign && w.interrupted);
        if (interrupted.length === 0 || !this.isOpen || this.closing)
            return;
        for (const w of interrupted)
            w.interrupted = false;
        this.socket.send("TavoStartSign");
        this.tracer.reset();
        this.emit("restart", {});
        this.emit("start", {});
    }

    handleClose(event) {
        if (!this.isOpen)
            return;
        this.isOpen = false;
        this.forgetPage();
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
