#include "app/trayhosts.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

// Qt's own pieces, from qtbase5-private-dev: the D-Bus tray icon that Qt's platform theme makes
// when it finds a StatusNotifier host at the first icon, and the private side of
// QSystemTrayIcon that holds it. The package depends on this exact Qt (qtbase-abi-X-Y-Z).
#include <QtThemeSupport/private/qdbustrayicon_p.h>
#include <QtWidgets/private/qsystemtrayicon_p.h>
#include <qpa/qplatformnativeinterface.h>

namespace {
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

bool isXcb()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The XEmbed tray window of the primary screen, as the xcb plugin tracks it.
bool findXEmbedTray()
{
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    if (!isXcb() || !native || !QGuiApplication::primaryScreen())
        return false;
    return native->nativeResourceForScreen(QByteArrayLiteral("traywindow"),
                                           QGuiApplication::primaryScreen()) != nullptr;
}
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
    if (watcherPresent || current == TrayKind::StatusNotifierItem)
        return TrayKind::StatusNotifierItem;
    if (xembedTrayPresent || current == TrayKind::XEmbed)
        return TrayKind::XEmbed;
    return TrayKind::None;
}

TrayHosts::TrayHosts(QObject *parent) : QObject(parent)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        serviceWatcher = new QDBusServiceWatcher(kWatcherService, bus,
                                                 QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &TrayHosts::watcherOwnerChanged);
        watcher = bus.interface()->isServiceRegistered(kWatcherService);
    }
    if (isXcb()) {
        // The signal is the xcb plugin's own (QXcbNativeInterface), hence by name; the other
        // platforms have no XEmbed tray.
        connect(QGuiApplication::platformNativeInterface(),
                SIGNAL(systemTrayWindowChanged(QScreen *)), this,
                SLOT(systemTrayWindowChanged(QScreen *)));
        xembedTray = findXEmbedTray();
    }
}

void TrayHosts::watcherOwnerChanged(const QString &, const QString &, const QString &newOwner)
{
    watcher = !newOwner.isEmpty();
    emit changed();
}

void TrayHosts::systemTrayWindowChanged(QScreen *)
{
    xembedTray = findXEmbedTray();
    emit changed();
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
