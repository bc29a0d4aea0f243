// Type declarations of padx42.js (see README.md beside it and docs/protocol.md).

export const DEFAULT_URL: string;
export const PERMISSION_NAMES: readonly string[];
export const FRAME_ALLOW: string;

/** The failure codes of PadxError. */
export type PadxErrorCode =
    | "unreachable" | "blocked" | "unanswered" | "dismissed" | "insecure" | "origin" | "user"
    | "busy" | "no-pad" | "dropped" | "closed" | "state" | "protocol";

/** Why the pad cannot be opened (err.reason of "no-pad"). */
export type NoPadReason = "not-attached" | "no-interface" | "access" | "open-failed" | "usb-error";

/** The keys of the signer's texts: a code, or "code:reason" for a more precise text. */
export type MessageKey = PadxErrorCode | "blocked:frame" | "busy:no-answer"
    | `no-pad:${NoPadReason}` | "state:signing" | "state:closed" | "state:protocol";
/** The signer's texts: any subset; English fills the rest. */
export type Messages = Partial<Record<MessageKey, string>>;
/** The English texts. */
export const MESSAGES: Readonly<Record<MessageKey, string>>;

export class PadxError extends Error {
    constructor(code: PadxErrorCode, message: string, details?: Record<string, unknown>);
    readonly name: "PadxError";
    /** What happened, for the program. */
    code: PadxErrorCode;
    /** The text for the signer is `message`; this is the developer's, in English. */
    detail: string;
    /** A more precise cause: NoPadReason for "no-pad", "frame" for "blocked", ... */
    reason?: string | null;
    /** The WebSocket close code, where a close told it. */
    closeCode?: number;
    /** The permission's state, for "blocked", "unanswered" and "dismissed". */
    permission?: PermissionState | null;
    /**
     * "unanswered" and "dismissed": the connection that the client makes by itself once the
     * signer allows the site; rejected with "blocked", "unreachable" or "closed" (the signal,
     * a new connect() to the same address, or the page going away).
     */
    connection?: Promise<PadClient>;
}

/** One pen report: raw x, raw y, raw pressure, ms since the TavoStartSign of this signing. */
export type InkPoint = [x: number, y: number, pressure: number, t: number];

/** A line of the canvas, in canvas pixels; width is the drawn width (at least 1). */
export interface InkLine { x1: number; y1: number; x2: number; y2: number; width: number; }

export interface Mapping {
    rawMaxX: number; scaleX: number; rawMaxY: number; scaleY: number;
    pressureScale: number; widthFactor: number;
    /** A line is drawn only when both its ends lie in this range of canvas pixels. */
    drawable: { minX: number; minY: number; maxX: number; maxY: number };
}
export interface CanvasSize { width: number; height: number; }
export const DEFAULT_MAPPING: Readonly<Mapping>;
export const DEFAULT_CANVAS: Readonly<CanvasSize>;

export class InkTracer {
    constructor(mapping?: Partial<Mapping>);
    add(points: readonly InkPoint[]): InkLine[];
}
export function inkLines(points: readonly InkPoint[], mapping?: Partial<Mapping>): InkLine[];
export function drawLines(context: CanvasRenderingContext2D, lines: readonly InkLine[],
    color?: string): void;
export interface SvgOptions { width?: number; height?: number; color?: string; }
export function linesToSvg(lines: readonly InkLine[], options?: SvgOptions): string;

export type Reply =
    | { typeName: "TavoOK" } | { typeName: "TavoCancel" }
    | { typeName: "TavoUnSign"; message: string } | { typeName: "TavoError"; message: string }
    | { typeName: "TavoSignBase64"; message: string };
export function parseReply(text: unknown): Reply | null;

/** A protocol-2 message of the service. */
export interface PadxMessage { typeName: string; [field: string]: unknown; }
export function parseMessage(text: unknown): PadxMessage | null;
export function protocol2Url(url: string): string;

export interface SignatureResult {
    kind: "signature";
    /** The service could not write the image: no picture. */
    empty: boolean;
    base64: string;
    dataUrl: string | null;
    blob: Blob | null;
    bytes?: Uint8Array;
    /** Protocol 2: the pen reports since the last clear; null from an older service, and where
     *  the service sealed them (then see sealed). */
    points: InkPoint[] | null;
    /** Protocol 2, where the deployer set a seal certificate: the pen data sealed for it (a CMS
     *  AuthEnvelopedData, which only the deployer opens), in place of points; else null. */
    sealed: SealedData | null;
    /** How many of the oldest reports the service left out of points (past its cap). */
    dropped: number;
    /** The signature as an SVG document (null without points). */
    svg(options?: SvgOptions): string | null;
}
export interface SealedData {
    format: "cms";
    /** The DER, base64 as the service sent it. */
    base64: string;
    /** The DER. */
    bytes: Uint8Array;
}

export interface UnsignedResult { kind: "unsigned"; message: string; }
export interface CancelResult { kind: "cancel"; }
export interface StoppedResult { kind: "stopped"; message: string; }
export type SignResult = SignatureResult | UnsignedResult | CancelResult | StoppedResult;

export interface InkDetail { points: InkPoint[]; lines: InkLine[]; }
export interface CloseDetail {
    code: number; reason: string; byClient: boolean;
    /** The connection ended without close(). */
    dropped: boolean;
    /** The loss, unless an awaited call was rejected with it. */
    error: PadxError | null;
}

export interface PadClientEventMap {
    reply: CustomEvent<Reply>;
    ok: CustomEvent<Record<string, never>>;
    signature: CustomEvent<SignatureResult>;
    unsigned: CustomEvent<UnsignedResult>;
    cancel: CustomEvent<CancelResult>;
    stopped: CustomEvent<StoppedResult>;
    ink: CustomEvent<InkDetail>;
    start: CustomEvent<Record<string, never>>;
    clear: CustomEvent<Record<string, never>>;
    pad: CustomEvent<{ attached: boolean }>;
    /** restartOnReplug: a signing waits for the pad to come back. */
    waiting: CustomEvent<WaitingDetail>;
    /** restartOnReplug: the pad is back; the signing starts again, new and empty. */
    restart: CustomEvent<Record<string, never>>;
    error: CustomEvent<{ error: PadxError }>;
    message: CustomEvent<PadxMessage>;
    unknown: CustomEvent<{ text: string }>;
    close: CustomEvent<CloseDetail>;
}

/** What connect() (or an interrupted signing) waits for, and the error it would have told. */
export interface WaitingDetail {
    for: "service" | "permission" | "pad";
    /** "unreachable", "busy", "dropped"; "unanswered", "dismissed"; "not-attached". */
    reason: string;
    error: PadxError;
}

export interface SignOptions {
    /** Close the connection once this signing gives a signature (default: connect()'s). */
    closeAfterSign?: boolean;
    /** Protocol 2: start this signing again, new and empty, when the pad comes back. */
    restartOnReplug?: boolean;
    /** Protocol 2: "sha256:" and the 64 hex digits of the signed document's SHA-256: the sealed
     *  pen data of this signing names it. */
    document?: string | null;
}

export interface PadInfo { vendorId?: number; productId?: number; attached?: boolean; }

export class PadClient extends EventTarget {
    readonly url: string;
    /** 2 when the service greeted with PadxHello, else 1. */
    readonly protocol: 1 | 2;
    /** The service's version (protocol 2), else null. */
    readonly version: string | null;
    /** Whether a pad is attached (protocol 2), else null. */
    readonly padAttached: boolean | null;
    readonly pad: PadInfo | null;
    readonly canvas: CanvasSize;
    readonly mapping: Mapping;
    readonly hello: PadxMessage | null;
    readonly isOpen: boolean;
    readonly messages: Messages;

    startSign(options?: SignOptions): Promise<SignResult>;
    stopSign(): Promise<StoppedResult>;
    clear(): Promise<Record<string, never>>;
    next(kinds?: readonly SignResult["kind"][]): Promise<SignResult>;
    preview(canvas: HTMLCanvasElement, options?: { scale?: number; color?: string }): () => void;
    close(): Promise<void>;

    addEventListener<K extends keyof PadClientEventMap>(type: K,
        listener: (this: PadClient, event: PadClientEventMap[K]) => void,
        options?: boolean | AddEventListenerOptions): void;
    addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
        options?: boolean | AddEventListenerOptions): void;
    removeEventListener<K extends keyof PadClientEventMap>(type: K,
        listener: (this: PadClient, event: PadClientEventMap[K]) => void,
        options?: boolean | EventListenerOptions): void;
    removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
        options?: boolean | EventListenerOptions): void;
}

export type PermissionAnswer = "prompt" | "unanswered" | "dismissed" | "granted" | "denied";

export interface AccessOptions {
    permissions?: Permissions | null;
    isSecureContext?: boolean;
    location?: { protocol: string; hostname: string } | null;
    framed?: boolean;
    featurePolicy?: { allowsFeature(name: string): boolean; features?(): string[] } | null;
}

export interface Access {
    secure: boolean;
    local: boolean;
    framed: boolean;
    /** False when the embedding page does not delegate the permission (allow=). */
    frameAllows: boolean;
    permission: PermissionState | null;
    permissionName: string | null;
    asks: boolean;
    canReach: boolean;
    status: PermissionStatus | null;
}
export function checkAccess(options?: AccessOptions): Promise<Access>;

export interface ConnectOptions extends AccessOptions {
    /** 2 (default): protocol 2 with fallback; 1: protocol 1 only. */
    protocol?: 1 | 2;
    probe?: boolean;
    probeTimeout?: number;
    openTimeout?: number;
    helloTimeout?: number;
    permissionTimeout?: number;
    onPermission?: (change: { state: PermissionAnswer; name: string | null }) => void;
    messages?: Messages;
    signal?: AbortSignal | null;
    WebSocket?: unknown;
    /** Wait for the service rather than rejecting: true (no end), or at most this many ms. */
    wait?: boolean | number;
    /** With wait, protocol 2: resolve once the pad is attached too. */
    waitForPad?: boolean;
    /** Called each time what connect() waits for changes. */
    onWaiting?: (waiting: WaitingDetail) => void;
    /** Close once a startSign() gives a signature (default false). */
    closeAfterSign?: boolean;
    /** Protocol 2: a signing the unplugging interrupts starts again once the pad is back. */
    restartOnReplug?: boolean;
    /** Close the connection when the page goes away, pagehide (default true). */
    closeOnPagehide?: boolean;
    /** What fires pagehide (the page's window by default), for runtimes other than a page. */
    window?: EventTarget | null;
}
export function connect(url?: string, options?: ConnectOptions): Promise<PadClient>;
