#include "app/trayhosts.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Qt's own pieces, from qtbase5-private-dev: the D-Bus tray icon that Qt's platform theme makes
// when it finds a StatusNotifier host at the first icon, and the private side of
// QSystemTrayIcon that holds it. The package depends on this exact Qt (qtbase-abi-X-Y-Z).
#include <QtThemeSupport/private/qdbustrayicon_p.h>
#include <QtWidgets/private/qsystemtrayicon_p.h>
#include <qpa/qplatformnativeinterface.h>
#else
// Qt 6: public API only. Its platform theme asks for a StatusNotifier host at each new icon, so
// the icon is made anew when a host comes or goes; the XEmbed tray is read on Qt's X connection.
#include "app/xembedtray.h"
#endif

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher that does not answer at once is taken to have no host: the icon's kind does not
// wait on it.
constexpr int kHostQueryMs = 1000;

QDBusMessage hostRegisteredQuery()
{
    QDBusMessage m = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath,
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"));
    m << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    return m;
}

bool isXcb()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// The XEmbed tray window of the primary screen, as the xcb plugin tracks it.
bool findXEmbedTray()
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    if (!isXcb() || !native || !QGuiApplication::primaryScreen())
        return false;
    return native->nativeResourceForScreen(QByteArrayLiteral("traywindow"),
                                           QGuiApplication::primaryScreen()) != nullptr;
}
#endif
} // namespace

QString trayKindName(TrayKind kind)
{
    switch (kind) {
    case TrayKind::StatusNotifierItem:
        return QStringLiteral("StatusNotifierItem");
    case TrayKind::XEmbed:
        return QStringLiteral("XEmbed");
    case TrayKind::None:
        break;
    }
    return QStringLiteral("none");
}

TrayKind chooseTrayKind(bool watcherPresent, bool xembedTrayPresent, TrayKind current)
{
    if (watcherPresent)
        return TrayKind::StatusNotifierItem;
    if (xembedTrayPresent)
        return TrayKind::XEmbed;
    return current;
}

bool trayIconShown(TrayKind kind, bool watcherPresent, bool hostRegistered, bool xembedTrayPresent)
{
    switch (kind) {
    case TrayKind::StatusNotifierItem:
        return watcherPresent && hostRegistered;
    case TrayKind::XEmbed:
        return xembedTrayPresent;
    case TrayKind::None:
        break;
    }
    return false;
}

TrayHosts::TrayHosts(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        serviceWatcher = new QDBusServiceWatcher(kWatcherService, bus,
                                                 QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &TrayHosts::watcherOwnerChanged);
        // The watcher tells of hosts that come and go; the value is asked again on each.
        for (const char *name : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            bus.connect(kWatcherService, kWatcherPath, kWatcherService, QLatin1String(name), this,
                        SLOT(hostsOfWatcherChanged()));
        watcher = bus.interface()->isServiceRegistered(kWatcherService);
        if (watcher) {
            const QDBusMessage reply = bus.call(hostRegisteredQuery(), QDBus::Block, kHostQueryMs);
            host = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
        }
    }
    if (isXcb()) {
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        // The signal is the xcb plugin's own (QXcbNativeInterface), hence by name; the other
        // platforms have no XEmbed tray.
        connect(QGuiApplication::platformNativeInterface(),
                SIGNAL(systemTrayWindowChanged(QScreen *)), this,
                SLOT(systemTrayWindowChanged(QScreen *)));
        xembedTray = findXEmbedTray();
#else
        xembedWatch = new XEmbedTray(this);
        connect(xembedWatch, &XEmbedTray::changed, this,
                [this] { systemTrayWindowChanged(nullptr); });
        xembedTray = xembedWatch->present();
#endif
    }
}

bool TrayHosts::itemHostPresent() const
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return watcher;
#else
    return watcher && host;
#endif
}

void TrayHosts::watcherOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    watcher = !newOwner.isEmpty();
    host = false;
    if (watcher)
        askHostRegistered();
    emit changed();
    tellShown();
}

void TrayHosts::systemTrayWindowChanged(QScreen *)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    xembedTray = findXEmbedTray();
#else
    xembedTray = xembedWatch && xembedWatch->present();
#endif
    emit changed();
    tellShown();
}

void TrayHosts::hostsOfWatcherChanged()
{
    askHostRegistered();
}

void TrayHosts::askHostRegistered()
{
    auto *call = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(hostRegisteredQuery(), kHostQueryMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        const QDBusPendingReply<QDBusVariant> reply = *w;
        w->deleteLater();
        // A reply from a watcher that has gone since counts for nothing.
        const bool hadHost = host;
        host = watcher && reply.isValid() && reply.value().variant().toBool();
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        // Qt 6 makes an item only where a host is registered: the icon's kind follows the host.
        if (host != hadHost)
            emit changed();
#else
        Q_UNUSED(hadHost)
#endif
        tellShown();
    });
}

void TrayHosts::setShownKind(TrayKind kind)
{
    shown = kind;
    tellShown();
}

void TrayHosts::tellShown()
{
    const bool byHost = trayIconShown(shown, watcher, host, xembedTray);
    if (toldOnce && byHost == toldShownByHost && shown == toldKind)
        return;
    toldOnce = true;
    toldShownByHost = byHost;
    toldKind = shown;
    emit shownChanged(shown, byHost);
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
bool trayIconTakesKind()
{
    return true;
}

// UndefinedBehaviorSanitizer's vptr check needs the type information of QSystemTrayIconPrivate,
// which Qt does not export: not for this one access.
__attribute__((no_sanitize("vptr"))) void setTrayIconKind(QSystemTrayIcon *icon, TrayKind kind)
{
    Q_ASSERT(!icon->isVisible());
    auto *d = static_cast<QSystemTrayIconPrivate *>(QObjectPrivate::get(icon));
    if (kind == TrayKind::StatusNotifierItem && !d->qpa_sys) {
        d->qpa_sys = new QDBusTrayIcon;
    } else if (kind == TrayKind::XEmbed && d->qpa_sys) {
        delete d->qpa_sys;
        d->qpa_sys = nullptr;
    }
}
#else
bool trayIconTakesKind()
{
    return false;
}

void setTrayIconKind(QSystemTrayIcon *, TrayKind) {}
#endif
