// padx42.js: a page's side of the padx42 signature service, a dependency-free ES module. Its
// parts are in src/ (the wire, the ink, the texts, the browser's permission, connecting and
// waiting, the connected client); this file exports them all.
//
//   import { connect } from "./padx42.js";
//   const pad = await connect();                  // ws://127.0.0.1:12349 ({wait: true}: until it is there)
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

export { DEFAULT_URL, parseMessage, parseReply, protocol2Url } from "./src/wire.js";
export { DEFAULT_CANVAS, DEFAULT_MAPPING, drawLines, InkTracer, inkLines, linesToSvg } from "./src/ink.js";
export { MESSAGES, PadxError } from "./src/messages.js";
export { checkAccess, FRAME_ALLOW, PERMISSION_NAMES } from "./src/access.js";
export { PadClient } from "./src/client.js";
export { connect } from "./src/connect.js";
