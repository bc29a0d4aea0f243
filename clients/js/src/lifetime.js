// The page's life: what the client lets go of when the page goes away.

// Calls fn when the page goes away: pagehide on target (the page's window unless given), which
// comes on a reload, a link followed, the tab closed, and when the page goes into the back-forward
// cache. Returns a function that forgets fn. Where there is no window (node), nothing is called.
export function onPageHide(target, fn) {
    const page = target === undefined ? globalThis.window : target;
    if (!page || typeof page.addEventListener !== "function")
        return () => {};
    const handler = () => fn();
    page.addEventListener("pagehide", handler);
    return () => page.removeEventListener("pagehide", handler);
}
