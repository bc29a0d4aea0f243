// What the declarations (padx42.d.ts) must refuse: each line after a @ts-expect-error is a
// mistake a web developer could make, and tsc --strict fails ("unused directive") when a type
// lets it through.
import { connect, MESSAGES, PadxError } from "padx42";
import type { InkPoint, Messages, NoPadReason, PadClient, PadxErrorCode, SignResult } from "padx42";

// @ts-expect-error: not a failure code of the client
export const code: PadxErrorCode = "timeout";
// @ts-expect-error: a point is x, y, pressure and t
export const short: InkPoint = [5130, 2210, 412];
// @ts-expect-error: no text has this key
export const texts: Messages = { "no-pad:unplugged": "Débranchée" };
// @ts-expect-error: not a reason the service gives
export const reason: NoPadReason = "gone";

export async function mistakes(pad: PadClient): Promise<void> {
    // @ts-expect-error: the English texts are read-only
    MESSAGES.busy = "busy";
    // @ts-expect-error: the url is a text
    await connect(12349);
    const result: SignResult = await pad.startSign();
    // @ts-expect-error: only a signature has a data URL
    console.log(result.dataUrl);
    // @ts-expect-error: the protocol is 1 or 2
    const protocol: 3 = pad.protocol;
    // @ts-expect-error: the version may be null, and is a text
    const version: string = pad.version;
    // @ts-expect-error: the pad's state may be null
    const attached: boolean = pad.padAttached;
    // @ts-expect-error: the ink carries points and lines, no image
    pad.addEventListener("ink", (event) => console.log(event.detail.image));
    // @ts-expect-error: the close code is a number
    const closeCode: string | undefined = new PadxError("busy", "busy").closeCode;
    // @ts-expect-error: clear() takes nothing
    await pad.clear(true);
    console.log(protocol, version, attached, closeCode);
}
