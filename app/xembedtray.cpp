/*
 * Tracks which window owns the tray selection of one X screen. The constructor takes Qt's
 * connection, finds the root window and the two atoms, and only then installs the event filter and
 * calls find(). From there the filter calls find() again on each event that can mean a new or a
 * lost tray, and find() keeps the owner in window and emits changed() when it differs. Without an
 * X connection window stays 0.
 */
#include "app/xembedtray.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {
struct FreeReply
{
    // xcb allocates its replies with malloc and leaves freeing them to the caller.
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeReply>;

xcb_atom_t internAtom(xcb_connection_t *c, const QByteArray &name)
{
    // The 0 has the server create a missing atom, so the selection can be asked for before any
    // tray has used it.
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}
} // namespace

XEmbedTray::XEmbedTray(QObject *parent) : QObject(parent)
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    connection = x11->connection();
    // The screen the display names (DISPLAY=:0.1 is screen 1), as Qt's own tray icon docks there.
    int screen = 0;
    char *host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen))
        std::free(host);
    else
        screen = 0;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    // The display named a screen the server does not have. A null connection also tells the
    // destructor that no filter was installed.
    if (!it.rem) {
        connection = nullptr;
        return;
    }
    root = it.data->root;
    selection = internAtom(connection, "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen));
    manager = internAtom(connection, "MANAGER");
    // A tray announces itself with a MANAGER message to the root window, for StructureNotify.
    addStructureEvents(root);
    QCoreApplication::instance()->installNativeEventFilter(this);
    find();
}

XEmbedTray::~XEmbedTray()
{
    if (connection && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Adds StructureNotify to this client's events of a window, keeping those Qt selected there.
void XEmbedTray::addStructureEvents(uint32_t w)
{
    const Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, w), nullptr));
    if (!attributes)
        return; // gone already; find() asks again
    // Setting the mask replaces this client's whole selection on the window, hence the old bits
    // are read first.
    const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, w, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
}

void XEmbedTray::find()
{
    const Reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr));
    const uint32_t owner = reply ? reply->owner : 0;
    // An unchanged owner ends it here, so repeated events emit nothing. A failed reply counts as
    // no owner.
    if (owner == window)
        return;
    window = owner;
    if (window)
        addStructureEvents(window);
    emit changed();
}

bool XEmbedTray::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit marks events made with SendEvent, as MANAGER messages are: 161 & 0x7f gives 33,
    // XCB_CLIENT_MESSAGE.
    switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
        const auto *m = static_cast<const xcb_client_message_event_t *>(message);
        // The second data word names the selection that was taken; managers of other selections
        // announce themselves the same way.
        if (m->window == root && m->type == manager && m->format == 32 &&
            m->data.data32[1] == selection)
            find();
        break;
    }
    case XCB_DESTROY_NOTIFY:
        if (window && static_cast<const xcb_destroy_notify_event_t *>(message)->window == window)
            find();
        break;
    default:
        break;
    }
    return false; // Qt handles every event as well
}
