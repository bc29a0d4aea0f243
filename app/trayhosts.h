#pragma once

#include <QObject>
#include <QString>

class QDBusServiceWatcher;
class XEmbedTray;
class QScreen;
class QSystemTrayIcon;

// How the tray icon is shown: as a D-Bus StatusNotifierItem (KDE Plasma, GNOME with the
// AppIndicator extension, Xfce 4.18, waybar), as an XEmbed icon docked in an X11 tray, or not
// at all.
enum class TrayKind { None, XEmbed, StatusNotifierItem };

// "StatusNotifierItem", "XEmbed" or "none": the words of the log and of --check.
QString trayKindName(TrayKind kind);

// The kind the icon should have now. A StatusNotifierWatcher on the session bus wins; an XEmbed
// tray is used where there is no watcher. An icon whose host is away, with no other host there,
// keeps its kind: Qt registers a StatusNotifierItem again with a watcher that comes back, and
// docks an XEmbed icon again in a tray that comes back. An icon shown changes its kind when the
// other host is there and its own is not: to an item when a watcher comes (after the XEmbed tray,
// or back after it went), to XEmbed when the watcher goes and an XEmbed tray is there.
TrayKind chooseTrayKind(bool watcherPresent, bool xembedTrayPresent, TrayKind current);

// Whether a host shows an icon of that kind: for an item, a watcher with a StatusNotifierHost
// registered (a watcher alone, as KDE's kded keeps with plasmashell gone, shows nothing); for
// XEmbed, the X tray.
bool trayIconShown(TrayKind kind, bool watcherPresent, bool hostRegistered, bool xembedTrayPresent);

// Watches for the hosts a tray icon can show in: org.kde.StatusNotifierWatcher on the session
// bus and, on the xcb platform, the XEmbed tray of the screen (the owner of _NET_SYSTEM_TRAY_S<n>,
// as Qt's xcb plugin tracks it). Lives on the main thread; needs the QGuiApplication.
class TrayHosts : public QObject
{
    Q_OBJECT

public:
    explicit TrayHosts(QObject *parent = nullptr);

    bool watcherPresent() const { return watcher; }
    // Whether a tray icon made now can be an item: on Qt 5 a watcher is enough (setTrayIconKind
    // makes the item itself); Qt 6 makes one only where the watcher has a host registered.
    bool itemHostPresent() const;
    // The watcher's IsStatusNotifierHostRegistered, as last heard; false without a watcher.
    bool hostRegistered() const { return watcher && host; }
    bool xembedTrayPresent() const { return xembedTray; }

    // The kind of the icon the service shows now, told by whoever shows it (MainWindow).
    void setShownKind(TrayKind kind);
    TrayKind shownKind() const { return shown; }

signals:
    // Either host came or went.
    void changed();
    // The kind of the icon shown, or whether a host shows it, changed.
    void shownChanged(TrayKind kind, bool shownByHost);

private slots:
    void watcherOwnerChanged(const QString &service, const QString &oldOwner,
                             const QString &newOwner);
    void systemTrayWindowChanged(QScreen *screen);
    void hostsOfWatcherChanged();

private:
    void askHostRegistered();
    void tellShown();

    QDBusServiceWatcher *serviceWatcher = nullptr;
    bool watcher = false;
    bool host = false;
    bool xembedTray = false;
    TrayKind shown = TrayKind::None;
    TrayKind toldKind = TrayKind::None;
    bool toldShownByHost = false;
    bool toldOnce = false;
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    XEmbedTray *xembedWatch = nullptr;
#endif
};

// Gives an icon that has not been shown yet the platform part of the kind: Qt's own D-Bus
// StatusNotifierItem for TrayKind::StatusNotifierItem, Qt's XEmbed icon for TrayKind::XEmbed.
// Qt 5.15 asks once per process whether a StatusNotifier host is there and keeps the answer, so
// an icon made before the host came would never become an item by itself. On Qt 6, which has no
// public way to do this, it does nothing: Qt asks again for each new icon, which gets the kind of
// the hosts there as it is made (trayIconTakesKind() is false, and the icon is made anew).
void setTrayIconKind(QSystemTrayIcon *icon, TrayKind kind);
// Whether setTrayIconKind gives an icon its kind (Qt 5), or a new icon must be made (Qt 6).
bool trayIconTakesKind();
