#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

struct xcb_connection_t;

// The XEmbed tray of the default screen (the owner of the selection _NET_SYSTEM_TRAY_S<n>), read
// on Qt's own X connection (QNativeInterface::QX11Application) and followed through the X events
// Qt's event loop receives: the MANAGER message a new tray sends to the root window, the
// DestroyNotify of the tray's window. Public API only; on a platform other than xcb it finds no
// connection and there is no tray.
class XEmbedTray : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit XEmbedTray(QObject *parent = nullptr);
    ~XEmbedTray() override;

    bool present() const { return window != 0; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

signals:
    // A tray came, went or was replaced.
    void changed();

private:
    void find();
    void addStructureEvents(std::uint32_t window);

    xcb_connection_t *connection = nullptr;
    std::uint32_t selection = 0; // _NET_SYSTEM_TRAY_S<n>
    std::uint32_t manager = 0;   // MANAGER
    std::uint32_t root = 0;
    std::uint32_t window = 0; // the tray's window; 0: none
};
