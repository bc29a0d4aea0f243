// The demo page: connects to padx42 on load, lets the visitor start, stop, clear and close a
// signing, draws the ink live as the signer writes (protocol 2), and shows each reply and the
// signature, as PNG and SVG.
import { connect, DEFAULT_URL } from "../clients/js/padx42.js";

const $ = (id) => document.getElementById(id);
let pad = null;
let stopPreview = null;
const downloads = { download: null, "download-svg": null };

function setStatus(state, text) {
    $("status").dataset.state = state;
    $("status").textContent = text;
    const connected = state === "connected";
    $("start").disabled = !connected;
    $("stop").disabled = !connected;
    $("close").disabled = !connected;
    $("clear").disabled = !connected || !pad || pad.protocol < 2;
    $("connect").disabled = connected || state === "connecting" || state === "asking";
}

function log(text, isError = false) {
    const item = document.createElement("li");
    item.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
    if (isError)
        item.className = "error";
    $("log").append(item);
}

// serviceTips: the list of how to start the service and free it from another page, which helps
// only when the service itself does not answer.
function showHelp(text, title = "The service cannot be reached", serviceTips = true) {
    $("help").hidden = !text;
    $("help-service").hidden = !serviceTips;
    delete $("help").dataset.code;
    $("help-title").textContent = title;
    $("help-text").textContent = text || "";
}

function offer(id, blob) {
    if (downloads[id])
        URL.revokeObjectURL(downloads[id]);
    downloads[id] = blob ? URL.createObjectURL(blob) : null;
    $(id).hidden = !blob;
    if (blob)
        $(id).href = downloads[id];
    else
        $(id).removeAttribute("href");
}

function showSignature(result) {
    const img = $("signature");
    const svg = result.svg();
    offer("download-svg", svg === null ? null : new Blob([svg], { type: "image/svg+xml" }));
    if (result.empty) {
        img.hidden = true;
        img.removeAttribute("src");
        $("size").textContent = "The service could not write the image: no picture came.";
        offer("download", null);
        return;
    }
    img.onload = () => {
        const points = result.points === null ? "" : `, ${result.points.length} pen reports`;
        $("size").textContent = `${img.naturalWidth} × ${img.naturalHeight} px, `
            + `${result.blob.size} bytes PNG${points}`;
        img.dataset.loaded = String(Number(img.dataset.loaded || 0) + 1);
    };
    img.src = result.dataUrl;
    img.hidden = false;
    offer("download", result.blob);
}

function describe(reply) {
    if (reply.typeName === "TavoSignBase64")
        return `TavoSignBase64 (${reply.message.length} characters of base64)`;
    return reply.message === undefined ? reply.typeName : `${reply.typeName}: ${reply.message}`;
}

// What the page shows for each way connecting or signing can fail: the status, and the title
// above the error's own message (which is written for the signer).
const FAILURES = {
    unreachable: ["Not reachable", "The service cannot be reached"],
    busy: ["In use by another page", "The service is busy with another page"],
    blocked: ["Blocked by the browser", "The browser does not let this site reach the pad"],
    insecure: ["Page not secure", "This page must be served over https"],
    origin: ["Site not allowed", "The service does not accept this site"],
    "no-pad": ["No pad", "The signature pad cannot be used"],
    dropped: ["Connection lost", "The connection to the service was lost"],
    state: ["Not now", "The pad is not ready for this"],
    protocol: ["Protocol error", "The service did not understand the page"],
};
// Only these are helped by starting the service or freeing it from another page.
const SERVICE_TIPS = new Set(["unreachable", "busy", "dropped"]);

function showFailure(error) {
    const [status, title] = FAILURES[error.code] || FAILURES.unreachable;
    if (error.code !== "state" && error.code !== "protocol" && error.code !== "no-pad")
        setStatus("error", status);
    showHelp(error.message, title, SERVICE_TIPS.has(error.code));
    $("help").dataset.code = error.code;
    log(`${error.code}: ${error.detail || error.message}`, true);
}

const ASKING = "Allow access in your browser's prompt";

function onPermission({ state }) {
    if (state === "prompt") {
        setStatus("asking", "Waiting for your permission");
        showHelp("Your browser asks whether this site may access apps and services on this "
            + "device (the signature pad). Choose Allow in the browser's prompt, or allow it in "
            + "the site settings behind the icon at the left of the address bar.", ASKING, false);
    } else if (state === "granted") {
        setStatus("connecting", "Connecting…");
        showHelp(null);
    }
}

async function open() {
    const url = $("url").value.trim() || DEFAULT_URL;
    setStatus("connecting", "Connecting…");
    showHelp(null);
    $("service").textContent = "";
    const protocol = Number(new URLSearchParams(location.search).get("protocol")) || 2;
    try {
        pad = await connect(url, { onPermission, protocol });
    } catch (error) {
        pad = null;
        if (!error.connection) {
            showFailure(error);
            return;
        }
        // The browser still asks, or its prompt was closed: say so, and connect once allowed.
        // After a dismissed prompt, Connect asks again.
        if (error.code === "unanswered")
            setStatus("asking", "Waiting for your permission");
        else
            setStatus("error", "Permission not given");
        showHelp(error.message,
            error.code === "unanswered" ? ASKING : "The browser's question was closed", false);
        $("help").dataset.code = error.code;
        log(`${error.code}: ${error.detail}`, true);
        try {
            pad = await error.connection;
        } catch (later) {
            if (later.code !== "closed")
                showFailure(later);
            return;
        }
    }
    connected(url);
}

function connected(url) {
    setStatus("connected", `Connected to ${url}`);
    showHelp(null);
    const serviceText = () => (pad.protocol < 2 ? "padx42 (protocol 1: no live ink)"
        : `padx42 ${pad.version}, protocol 2, ${pad.padAttached ? "" : "no "}pad attached`);
    $("service").textContent = serviceText();
    $("service").dataset.version = pad.version || "";
    $("hint").textContent = "Press Start, then sign on the pad and press its OK button.";
    const canvas = $("ink");
    stopPreview = pad.preview(canvas);
    canvas.dataset.points = "0";
    pad.addEventListener("ink", (e) => {
        // A new signature is being written: the last one's image makes way for it.
        $("signature").hidden = true;
        canvas.dataset.points = String(Number(canvas.dataset.points) + e.detail.points.length);
    });
    pad.addEventListener("clear", () => {
        canvas.dataset.points = "0";
        log("PadxClear: the canvas was cleared");
    });
    pad.addEventListener("pad", (e) => {
        $("service").textContent = serviceText();
        log(e.detail.attached ? "the pad was plugged in" : "the pad was unplugged",
            !e.detail.attached);
    });
    pad.addEventListener("error", (e) => showFailure(e.detail.error));
    pad.addEventListener("reply", (e) => log(describe(e.detail)));
    pad.addEventListener("unknown",
        (e) => log(`not a reply of the service: ${e.detail.text}`, true));
    pad.addEventListener("ok", () => {
        $("hint").textContent = "Confirmed on the pad.";
        canvas.dataset.points = "0";
    });
    pad.addEventListener("signature", (e) => {
        showSignature(e.detail);
        $("hint").textContent = "Signature received. The pad is ready for another one.";
    });
    pad.addEventListener("unsigned", (e) => {
        $("hint").textContent = `Nothing was drawn: ${e.detail.message}`;
    });
    pad.addEventListener("cancel", () => { $("hint").textContent = "Cancelled on the pad."; });
    pad.addEventListener("stopped", () => { $("hint").textContent = "The pad stopped signing."; });
    pad.addEventListener("close", (e) => {
        stopPreview();
        pad = null;
        if (e.detail.error)
            showFailure(e.detail.error);
        else if (e.detail.dropped)
            setStatus("error", FAILURES.dropped[0]);   // the awaited call tells why
        else {
            setStatus("disconnected", "Closed");
            log(`closed (code ${e.detail.code})`);
        }
        $("hint").textContent = "";
    });
}

// A call's failure, once: a dropped connection is told to the awaited call when there is one.
const told = (error) => {
    if (error.code !== "closed")
        showFailure(error);
};

$("connect").addEventListener("click", open);
$("start").addEventListener("click", () => {
    log("→ TavoStartSign");
    $("hint").textContent = "Sign on the pad, then press OK (CL clears, CNCL cancels).";
    showHelp(null);
    pad.startSign().catch(told);
});
$("stop").addEventListener("click", () => {
    log("→ TavoCloseSign");
    pad.stopSign().catch(told);
});
$("clear").addEventListener("click", () => {
    log("→ PadxClear");
    pad.clear().catch(told);
});
$("close").addEventListener("click", () => {
    log("→ TavoCloseSocket");
    pad.close();
});

const fromQuery = new URLSearchParams(location.search).get("url");
if (fromQuery)
    $("url").value = fromQuery;
open();
