// The demo page: connects to padx42 on load, lets the visitor start, stop and close a signing,
// and shows each reply and the signature.
import { connect, DEFAULT_URL } from "../clients/js/padx42.js";

const $ = (id) => document.getElementById(id);
let pad = null;
let downloadUrl = null;

function setStatus(state, text) {
    $("status").dataset.state = state;
    $("status").textContent = text;
    const connected = state === "connected";
    $("start").disabled = !connected;
    $("stop").disabled = !connected;
    $("close").disabled = !connected;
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

function showSignature(result) {
    const img = $("signature");
    if (downloadUrl)
        URL.revokeObjectURL(downloadUrl);
    downloadUrl = null;
    if (result.empty) {
        img.hidden = true;
        img.removeAttribute("src");
        $("size").textContent = "The service could not write the image: no picture came.";
        $("download").hidden = true;
        return;
    }
    img.onload = () => {
        $("size").textContent =
            `${img.naturalWidth} × ${img.naturalHeight} px, ${result.blob.size} bytes PNG`;
        img.dataset.loaded = String(Number(img.dataset.loaded || 0) + 1);
    };
    img.src = result.dataUrl;
    img.hidden = false;
    downloadUrl = URL.createObjectURL(result.blob);
    $("download").href = downloadUrl;
    $("download").hidden = false;
}

function describe(reply) {
    if (reply.typeName === "TavoSignBase64")
        return `TavoSignBase64 (${reply.message.length} characters of base64)`;
    return reply.message === undefined ? reply.typeName : `${reply.typeName}: ${reply.message}`;
}

// What the page shows for each way connecting can fail: the status, and the title above the
// error's own message (which is written for the signer).
const FAILURES = {
    unreachable: ["Not reachable", "The service cannot be reached"],
    busy: ["In use by another page", "The service is busy with another page"],
    blocked: ["Blocked by the browser", "The browser does not let this site reach the pad"],
    insecure: ["Page not secure", "This page must be served over https"],
    origin: ["Site not allowed", "The service does not accept this site"],
};

function onPermission({ state }) {
    if (state === "prompt") {
        setStatus("asking", "Waiting for your permission");
        showHelp("Your browser asks whether this site may access apps and services on this "
            + "device (the signature pad). Choose Allow in the browser's prompt, or allow it in "
            + "the site settings behind the icon at the left of the address bar.",
        "Allow access in your browser's prompt", false);
    } else {
        setStatus("connecting", "Connecting…");
        showHelp(null);
    }
}

async function open() {
    const url = $("url").value.trim() || DEFAULT_URL;
    setStatus("connecting", "Connecting…");
    showHelp(null);
    try {
        pad = await connect(url, { onPermission });
    } catch (error) {
        pad = null;
        const [status, title] = FAILURES[error.code] || FAILURES.unreachable;
        setStatus("error", status);
        showHelp(error.message, title, error.code === "unreachable" || error.code === "busy");
        $("help").dataset.code = error.code;
        log(`${error.code}: ${error.message}`, true);
        return;
    }
    setStatus("connected", `Connected to ${url}`);
    $("hint").textContent = "Press Start, then sign on the pad and press its OK button.";
    pad.addEventListener("reply", (e) => log(describe(e.detail)));
    pad.addEventListener("unknown", (e) => log(`not a reply of the service: ${e.detail.text}`, true));
    pad.addEventListener("ok", () => { $("hint").textContent = "Confirmed on the pad."; });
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
        pad = null;
        if (e.detail.error) {
            setStatus("error", "Connection lost");
            showHelp(`${e.detail.error.message}. Start padx42 again, then press Connect.`,
                "The connection to the service was lost");
            log(e.detail.error.message, true);
        } else {
            setStatus("disconnected", "Closed");
            log(`closed (code ${e.detail.code})`);
        }
        $("hint").textContent = "";
    });
}

$("connect").addEventListener("click", open);
$("start").addEventListener("click", () => {
    log("→ TavoStartSign");
    $("hint").textContent = "Sign on the pad, then press OK (CL clears, CNCL cancels).";
    pad.startSign().catch(() => {});
});
$("stop").addEventListener("click", () => {
    log("→ TavoCloseSign");
    pad.stopSign().catch(() => {});
});
$("close").addEventListener("click", () => {
    log("→ TavoCloseSocket");
    pad.close();
});

const fromQuery = new URLSearchParams(location.search).get("url");
if (fromQuery)
    $("url").value = fromQuery;
open();
