// The wire of the service as the client reads it: the fixed replies of protocol 1, the Padx
// messages of protocol 2, the close codes, the protocol-2 address (docs/protocol.md).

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
export const ORIGIN_REFUSED = 1008;
// The reason of that close when the page runs as another user than the service.
export const OTHER_USER_REASON = "connection from another user";
// The close code with which a protocol-2 service refuses a page while it serves another.
export const BUSY_CLOSE = 4001;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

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
