// The signature step of a checkout: waits for the signature service and the pad, shows the ink
// as the customer writes, and puts the signature into the order form. The connection is let go
// once the signature is taken, so the next page (or another till's tab) gets the pad at once.
import { connect, PadxError } from "padx42";
import type { PadClient, SignatureResult, WaitingDetail } from "padx42";

export interface CheckoutPage {
    status: HTMLElement;
    ink: HTMLCanvasElement;
    image: HTMLImageElement;
    field: HTMLInputElement;
    submit: HTMLButtonElement;
}

const WAITING: Record<WaitingDetail["for"], string> = {
    service: "Waiting for the signature pad service on this computer…",
    permission: "Please allow this site to use the signature pad (see your browser's prompt).",
    pad: "Please plug in the signature pad.",
};

// One signature: resolves with it, or with null when the customer cancelled on the pad.
export async function takeSignature(page: CheckoutPage, signal?: AbortSignal): Promise<SignatureResult | null> {
    const say = (text: string) => { page.status.textContent = text; };
    let pad: PadClient;
    try {
        pad = await connect(undefined, {
            wait: 5 * 60 * 1000,
            waitForPad: true,
            onWaiting: (waiting) => say(WAITING[waiting.for]),
            onPermission: ({ state }) => { if (state === "prompt") say(WAITING.permission); },
            closeAfterSign: true,
            restartOnReplug: true,
            ...(signal ? { signal } : {}),
        });
    } catch (e) {
        say(e instanceof PadxError ? e.message : String(e));
        throw e;
    }
    say("Please sign on the pad, then press its OK button.");
    const stopPreview = pad.preview(page.ink);
    pad.addEventListener("restart", () => say("The pad was plugged in again: please sign once more."));
    for (;;) {
        const result = await pad.startSign();
        if (result.kind === "signature" && !result.empty) {
            stopPreview();
            return result;
        }
        if (result.kind === "cancel") {
            await pad.close();
            return null;
        }
        say("Nothing was drawn: please sign before pressing OK.");
    }
}

export async function startCheckout(page: CheckoutPage): Promise<void> {
    page.submit.disabled = true;
    const signature = await takeSignature(page);
    if (signature === null || signature.dataUrl === null) {
        page.status.textContent = "Signing was cancelled.";
        return;
    }
    page.image.src = signature.dataUrl;
    page.field.value = signature.base64;
    page.submit.disabled = false;
    page.status.textContent = "Thank you. Check the signature, then place the order.";
}

const byId = <T extends HTMLElement>(id: string): T => {
    const element = document.getElementById(id);
    if (!element)
        throw new Error(`the page has no #${id}`);
    return element as T;
};

if (typeof document !== "undefined" && document.getElementById("signature-step")) {
    startCheckout({
        status: byId("status"),
        ink: byId<HTMLCanvasElement>("ink"),
        image: byId<HTMLImageElement>("signature"),
        field: byId<HTMLInputElement>("signature-png"),
        submit: byId<HTMLButtonElement>("place-order"),
    }).catch(() => {});
}
