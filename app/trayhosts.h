#pragma once

#include <QObject>
#include <QString>

class QDBusServiceWatcher;
class QScreen;
class QSystemTrayIcon;

// How the tray icon is shown: as a D-Bus StatusNotifierItem (KDE Plasma, GNOME with the
// AppIndicator extension, Xfce 4.18, waybar), as an XEmbed icon docked in an X11 tray, or not
// at all.
enum class TrayKind { None, XEmbed, StatusNotifierItem };

// "StatusNotifierItem", "XEmbed" or "none": the words of the log and of --check.
QString trayKindName(TrayKind kind);

// The kind the icon should have now. A StatusNotifierWatcher on the session bus wins; an XEmbed
// tray is used where there is no watcher. An icon already shown keeps its kind while its host is
// away: Qt registers a StatusNotifierItem again with a watcher that comes back, and docks an
// XEmbed icon again in a tray that comes back. The one change of an icon shown is from XEmbed to
// StatusNotifierItem, when a watcher comes after the XEmbed tray.
TrayKind chooseTrayKind(bool watcherPresent, bool xembedTrayPresent, TrayKind current);

// Watches for the hosts a tray icon can show in: org.kde.StatusNotifierWatcher on the session
// bus and, on the xcb platform, the XEmbed tray of the screen (the owner of _NET_SYSTEM_TRAY_S<n>,
// as Qt's xcb plugin tracks it). Lives on the main thread; needs the QGuiApplication.
class TrayHosts : public QObject
{
    Q_OBJECT

public:
    explicit TrayHosts(QObject *parent = nullptr);

    bool watcherPresent() const { return watcher; }
    bool xembedTrayPresent() const { return xembedTray; }

signals:
    // Either host came or went.
    void changed();

private slots:
    void watcherOwnerChanged(const QString &service, const QString &oldOwner,
                             const QString &newOwner);
    void systemTrayWindowChanged(QScreen *screen);

private:
    QDBusServiceWatcher *serviceWatcher = nullptr;
    bool watcher = false;
    bool xembedTray = false;
};

// Gives an icon that has not been shown yet the platform part of the kind: Qt's own D-Bus
// StatusNotifierItem for TrayKind::StatusNotifierItem, Qt's XEmbed icon for TrayKind::XEmbed.
// Qt 5.15 asks once per process whether a StatusNotifier host is there and keeps the answer, so
// an icon made before the host came would never become an item by itself.
void setTrayIconKind(QSystemTrayIcon *icon, TrayKind kind);
