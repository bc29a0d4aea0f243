#include "app/mainwindow.h"

#include "app/about.h"
#include "app/desktopboxes.h"
#include "app/servicestatus.h"
#include "app/sessionwatch.h"
#include "app/stopsignals.h"
#include "capture/padsession.h"
#include "web/chatserver.h"
#include "web/config.h"
#include "web/portkeeper.h"

#include <QAction>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QTimer>

#include <unistd.h>

MainWindow::MainWindow(const QString &configFile, QWidget *parent) : QMainWindow(parent)
{
    setWindowFlags(Qt::Window);
    aboutDialog = new About(this);
    hide();

    createTrayIcon();
    createActions();
    createMenu();
    trayHosts = new TrayHosts(this);
    connect(trayHosts, &TrayHosts::changed, this, &MainWindow::placeTrayIcon);
    // What the service shows of itself on the session bus (org.padx42.Service), read-only.
    auto *status = new ServiceStatus(this);
    connect(trayHosts, &TrayHosts::shownChanged, status, &ServiceStatus::setTray);
    placeTrayIcon();

    // Where the system holds the port (padx42-portd), this user's pages are passed in by it.
    chatServer = new ChatServer(kServerPort, nullptr,
                                PortKeeper::place() == PortKeeper::Place::Absent
                                    ? ChatServer::ListensItself
                                    : ChatServer::TakesPassedSockets);
    auto *portKeeper = new PortKeeper(chatServer, this);
    auto *boxes = new DesktopBoxes(this);
    connect(chatServer, &ChatServer::boxWanted, boxes, &DesktopBoxes::show);
    // The administrator's file, followed while the service runs: set before the event loop
    // serves the first page.
    auto *config = new ConfigWatcher(configFile, this);
    chatServer->setOriginPolicy(config->config().origins);
    chatServer->setDataSettings(config->config().data);
    connect(config, &ConfigWatcher::changed, chatServer,
            [server = chatServer](const ServiceConfig &c) {
                server->setOriginPolicy(c.origins);
                server->setDataSettings(c.data);
            });
    status->setConfig(config->config());
    connect(config, &ConfigWatcher::changed, status, &ServiceStatus::setConfig);
    connect(chatServer->padSession(), &PadSession::openChanged, status,
            &ServiceStatus::setPadOpen);
    connect(chatServer, &ChatServer::activePageChanged, status, &ServiceStatus::setActivePage);
    status->publish(QDBusConnection::sessionBus());

    // Stopped from outside (a log-out, systemctl, Ctrl+C): as the tray's exit does.
    auto *stops = new StopSignals(this);
    connect(stops, &StopSignals::stopRequested, this, [this](int number) {
        qDebug() << "signal" << number << "received";
        stopService();
    });

    // The port and the pad go with this user's login session: only while it is in front.
    auto *session = new SessionWatch(QDBusConnection::systemBus(), this);
    connect(session, &SessionWatch::activeChanged, chatServer, &ChatServer::setServing);
    connect(session, &SessionWatch::activeChanged, portKeeper, &PortKeeper::setTakesPages);
    session->start(kSessionOfCaller);
}

MainWindow::~MainWindow() = default;

void MainWindow::createTrayIcon()
{
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setIcon(QIcon(QStringLiteral(":/new/sign.png")));
    trayIcon->setToolTip(QObject::tr("PADX 42"));
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)), this,
            SLOT(on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason)));
}

void MainWindow::placeTrayIcon()
{
    const TrayKind kind =
        chooseTrayKind(trayHosts->itemHostPresent(), trayHosts->xembedTrayPresent(), trayKind);
    if (kind == trayKind) {
        if (kind == TrayKind::None && !noTrayLogged) {
            noTrayLogged = true;
            qDebug() << "no system tray on this desktop; the tray icon is shown once one is there";
        }
        trayHosts->setShownKind(kind);
        return;
    }
    if (trayKind != TrayKind::None || !trayIconTakesKind()) {
        // An icon shown keeps the platform part it was made with (an XEmbed icon docks again
        // by itself, an item registers again): a new icon of the other kind in its place. On
        // Qt 6 a new icon too for the first one shown: it takes its kind as it is made.
        delete trayIcon;
        createTrayIcon();
        trayIcon->setContextMenu(trayMenu);
    }
    setTrayIconKind(trayIcon, kind);
    trayIcon->setVisible(true);
    trayKind = kind;
    trayHosts->setShownKind(kind);
    qDebug() << "tray icon shown as" << trayKindName(kind).toUtf8().constData();
}

void MainWindow::createActions()
{
    showMainAction = new QAction(QObject::tr("关于..."), this);
    connect(showMainAction, SIGNAL(triggered()), this, SLOT(on_showMainAction()));
    exitAppAction = new QAction(QObject::tr("退出"), this);
    connect(exitAppAction, SIGNAL(triggered()), this, SLOT(on_exitAppAction()));
}

void MainWindow::createMenu()
{
    trayMenu = new QMenu(this);
    trayMenu->addAction(showMainAction);
    trayMenu->addSeparator();
    trayMenu->addAction(exitAppAction);
    trayIcon->setContextMenu(trayMenu);
}

void MainWindow::on_activatedSysTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger)
        trayIcon->showMessage(QObject::tr("server-42"), QObject::tr("欢迎使用此程序"),
                              QSystemTrayIcon::Information, 1000);
}

void MainWindow::on_showMainAction()
{
    aboutDialog->show();
}

void MainWindow::on_exitAppAction()
{
    stopService();
}

void MainWindow::stopService()
{
    if (stopping)
        return;
    stopping = true;
    // The pad told to stop and closed, every page closed with 1001 "going away": a page learns
    // that the service went rather than seeing its connection drop.
    chatServer->shutDown();
    // A moment for the close frames to be answered; then the process ends, with status 0.
    // _exit rather than exit: no static destructor may run while the HID library's thread
    // still uses the objects it would destroy.
    QTimer::singleShot(kStopGraceMs, this, [] { ::_exit(0); });
}
