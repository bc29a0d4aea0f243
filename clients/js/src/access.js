// What stands between a page and the service: the browser's permission for a page from the web
// to reach this machine, a secure context, a frame's delegation.

// The names under which browsers know the permission for a page from the web to reach this
// machine: "loopback-network" (Chromium and Firefox), "local-network-access" (Chromium only).
export const PERMISSION_NAMES = ["loopback-network", "local-network-access"];
// What an embedding page writes on its <iframe> to let the frame ask for the permission.
export const FRAME_ALLOW = 'allow="local-network-access; loopback-network"';

// Whether a host name or address is this machine's own: the browser applies no local network
// rules to a page from there.
export function isLoopbackHost(host) {
    const h = host.toLowerCase().replace(/^\[|\]$/g, "").replace(/\.$/, "");
    return h === "localhost" || h.endsWith(".localhost") || h === "::1"
        || /^127\.\d+\.\d+\.\d+$/.test(h);
}

// The permission's status under the first name this browser knows, and whether the browser
// holds pages from the web to it: only Chromium, which alone knows "local-network-access",
// does so today; Firefox knows "loopback-network" but lets such pages through unasked.
async function queryPermission(permissions) {
    if (!permissions || typeof permissions.query !== "function")
        return null;
    const known = {};
    for (const name of PERMISSION_NAMES) {
        try {
            const status = await permissions.query({ name });
            if (status && typeof status.state === "string")
                known[name] = status;
        } catch (e) {
            // This browser does not know the name.
        }
    }
    const name = PERMISSION_NAMES.find((n) => known[n]);
    return name ? { name, status: known[name], enforced: "local-network-access" in known } : null;
}

// Whether the page is in a frame whose embedding page withholds the permission (no allow=):
// Chromium's document.featurePolicy tells it.
function frameWithholds(env) {
    if (!env.framed || !env.featurePolicy || typeof env.featurePolicy.allowsFeature !== "function")
        return false;
    try {
        const features = typeof env.featurePolicy.features === "function"
            ? env.featurePolicy.features() : PERMISSION_NAMES;
        return PERMISSION_NAMES.some((name) => features.includes(name)
            && !env.featurePolicy.allowsFeature(name));
    } catch (e) {
        return false;
    }
}

// What stands between this page and the service, before connecting, so a page can prepare its
// signer. Resolves with
//   {secure, local, framed, frameAllows, permission, permissionName, asks, canReach, status}
// secure: the page is a secure context. local: the page is served from this machine (the
// browser's local network rules do not apply). framed: the page is in a frame; frameAllows:
// false when the embedding page does not delegate the permission (allow=), which only it can
// fix. permission: "granted" | "denied" | "prompt" for a page from elsewhere, or null where the
// browser knows none of PERMISSION_NAMES (or the page is local); permissionName: the name that
// answered; status: its PermissionStatus. asks: the browser holds the connection until the
// signer allows it ("prompt": they will be asked). canReach: false when the browser will
// certainly not connect (denied, or a page that is neither secure nor local in a browser that
// asks), true otherwise.
// Options (for runtimes other than a page): permissions, isSecureContext, location, framed,
// featurePolicy.
export async function checkAccess(options = {}) {
    const env = pageEnvironment(options);
    const local = !env.location || env.location.protocol === "file:"
        || isLoopbackHost(env.location.hostname || "");
    const secure = env.isSecureContext !== false;
    const found = local ? null : await queryPermission(env.permissions);
    const permission = found ? found.status.state : null;
    const asks = found !== null && found.enforced;
    return {
        secure, local, framed: env.framed, frameAllows: local || !frameWithholds(env),
        permission, permissionName: found ? found.name : null, asks,
        canReach: local || !asks || (secure && permission !== "denied"),
        status: found ? found.status : null,
    };
}

export function pageEnvironment(options) {
    const g = globalThis;
    let framed = false;
    try {
        framed = g.window !== undefined && g.window.top !== g.window.self;
    } catch (e) {
        framed = true;
    }
    return {
        permissions: "permissions" in options ? options.permissions : g.navigator?.permissions,
        isSecureContext: "isSecureContext" in options ? options.isSecureContext : g.isSecureContext,
        location: "location" in options ? options.location : g.location,
        framed: "framed" in options ? options.framed : framed,
        featurePolicy: "featurePolicy" in options ? options.featurePolicy
            : g.document?.featurePolicy,
    };
}
