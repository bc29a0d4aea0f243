// A page in strict TypeScript that uses the client as a web developer would: tsc --strict must
// accept it with the declarations that the package names (padx42.d.ts), resolved by the
// package name as a bundler resolves it.
import { connect, checkAccess, MESSAGES, PadxError, inkLines, linesToSvg } from "padx42";
import type { InkLine, InkPoint, Messages, PadClient, SignOptions, SignResult, WaitingDetail } from "padx42";

const french: Messages = { busy: "Un autre onglet utilise la tablette." };

async function sign(canvas: HTMLCanvasElement, img: HTMLImageElement): Promise<string | null> {
    const access = await checkAccess();
    if (!access.canReach)
        return access.secure ? MESSAGES.blocked : MESSAGES.insecure;
    let pad: PadClient;
    try {
        pad = await connect(undefined, {
            messages: french,
            onPermission: ({ state }) => { if (state === "unanswered") console.log("still asking"); },
        });
    } catch (e) {
        if (e instanceof PadxError && (e.code === "unanswered" || e.code === "dismissed") && e.connection)
            pad = await e.connection;
        else if (e instanceof PadxError)
            return `${e.message} (${e.code}: ${e.detail})`;
        else
            throw e;
    }
    const version: string | null = pad.version;
    const attached: boolean | null = pad.padAttached;
    const protocol: 1 | 2 = pad.protocol;
    console.log(version, attached, protocol);
    const stop = pad.preview(canvas, { scale: 2 });
    pad.addEventListener("ink", (event) => {
        const points: InkPoint[] = event.detail.points;
        const lines: InkLine[] = event.detail.lines;
        console.log(points.length, lines.map((l) => l.width));
    });
    pad.addEventListener("pad", (event) => console.log(event.detail.attached));
    pad.addEventListener("close", (event) => {
        if (event.detail.error)
            console.log(event.detail.error.code, event.detail.dropped);
    });
    const result: SignResult = await pad.startSign();
    stop();
    if (result.kind === "signature" && !result.empty && result.dataUrl !== null) {
        img.src = result.dataUrl;
        const svg: string | null = result.svg();
        if (result.points !== null)
            console.log(linesToSvg(inkLines(result.points)), svg, result.dropped);
    }
    await pad.clear().catch((e: PadxError) => console.log(e.reason));
    await pad.close();
    return null;
}

// A till that waits for the service and the pad, signs once and lets go.
async function signWhenReady(say: (text: string) => void): Promise<string | null> {
    const pad = await connect(undefined, {
        wait: 120000,
        waitForPad: true,
        onWaiting: ({ for: what, reason, error }: WaitingDetail) => say(`${what} ${reason}: ${error.message}`),
        closeAfterSign: true,
        restartOnReplug: true,
    });
    pad.addEventListener("waiting", (event) => say(event.detail.error.message));
    pad.addEventListener("restart", () => say("sign again"));
    const options: SignOptions = { closeAfterSign: true };
    const result = await pad.startSign(options);
    return result.kind === "signature" ? result.dataUrl : null;
}

export { sign, signWhenReady };
