#pragma once

#include "app/trayhosts.h"

#include <QMainWindow>
#include <QSystemTrayIcon>

class About;
class ChatServer;
class QAction;
class QMenu;

// The one window of the program, never shown. It owns the tray icon, its menu and the About
// dialog, creates the WebSocket server (which owns the pad session) and shows the desktop boxes
// the server asks for. The tray icon is shown once a tray host is there, whenever that
// is, and made anew as a StatusNotifierItem when a StatusNotifierWatcher comes after an XEmbed
// tray (TrayHosts).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // configFile: the configuration file the service reads and follows.
    explicit MainWindow(const QString &configFile, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The port of the WebSocket server; the pages and --check use the same.
    static constexpr quint16 kServerPort = 12349;
    // How long the service, once stopping, waits for its pages to answer their close frames.
    static constexpr int kStopGraceMs = 200;

private slots:
    void on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason);
    void on_showMainAction();
    void on_exitAppAction();
    void placeTrayIcon();

private:
    // Closes the pad and every page, then ends the process: the tray's exit, SIGTERM, SIGINT,
    // SIGHUP.
    void stopService();
    void createTrayIcon();
    void createActions();
    void createMenu();

    ChatServer *chatServer;
    QSystemTrayIcon *trayIcon;
    QMenu *trayMenu;
    QAction *showMainAction;
    QAction *exitAppAction;
    About *aboutDialog;
    TrayHosts *trayHosts;
    TrayKind trayKind = TrayKind::None; // the kind of the icon shown; None: not shown yet
    bool noTrayLogged = false;
    bool stopping = false;
};
