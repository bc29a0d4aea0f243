// The signer's texts and the client's error.

import { ORIGIN_REFUSED, OTHER_USER_REASON } from "./wire.js";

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
        + "The administrator must add the site to allowed-origins in the service's configuration "
        + "file (/etc/padx42/padx42.conf unless set otherwise) on this computer.",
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
    "no-pad:usb-error": "The computer could not talk to the signature pad. Unplug it, plug it in "
        + "again, then try again.",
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
//                  service's configuration file: /etc/padx42/padx42.conf unless set otherwise)
//   "user"         the service belongs to another user of this computer and serves only theirs
//   "busy"         another page holds the service (reason "no-answer": an older service that
//                  answers nothing, which may also mean that the pad could not be opened)
//   "no-pad"       the pad cannot be opened; err.reason: "not-attached", "no-interface",
//                  "access", "open-failed" or "usb-error"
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

export function failure(messages, code, detail, details = {}) {
    const reason = details.reason;
    return new PadxError(code, textFor(messages, code, reason), { detail, ...details });
}

export function originError(messages, event) {
    if (event.reason === OTHER_USER_REASON)
        return failure(messages, "user", "padx42 closed the connection with code 1008 "
            + "(connection from another user): the service belongs to another user of this "
            + "computer and serves only that user's programs", { closeCode: ORIGIN_REFUSED });
    return failure(messages, "origin", "padx42 closed the connection with code 1008 (origin not "
        + "allowed): this page's origin is not in allowed-origins of the service's configuration "
        + "file (/etc/padx42/padx42.conf unless set otherwise: --config FILE or PADX42_CONFIG; "
        + "the service's log and padx42 --check name the file it read), or in the build's "
        + "default list when the file sets none",
    { closeCode: ORIGIN_REFUSED });
}
