// A stand-in StatusNotifierWatcher on the session bus, as a desktop's own watcher process is
// (Cinnamon's xapp-sn-watcher, KDE's kded): org.kde.StatusNotifierWatcher, the one a test can
// start and stop beside an XEmbed tray.
//
//   padx42-snwatcher-standin [--no-host]
//
// Items register with RegisterStatusNotifierItem and leave with their bus name. A host is
// registered from the start (--no-host: none, as kded's watcher with plasmashell gone). Lines
// on standard input:
//   host 0|1   whether a host is registered; StatusNotifierHostRegistered or ...Unregistered
// Each is answered "ok" once the signal is sent. Prints "ready" once the name is owned and
// "item NAME pid PID" for each item that registers (PID: the process that owns NAME); ends when
// standard input ends.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {
void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

class Watcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    explicit Watcher(bool withHost) : host(withHost)
    {
        owners = new QDBusServiceWatcher(this);
        owners->setConnection(QDBusConnection::sessionBus());
        owners->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(owners, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString &s) {
            registered.removeAll(s);
            owners->removeWatchedService(s);
            emit StatusNotifierItemUnregistered(s);
        });
    }

    QStringList items() const { return registered; }
    bool hostRegistered() const { return host; }
    int protocolVersion() const { return 0; }

    void setHost(bool on)
    {
        host = on;
        if (on)
            emit StatusNotifierHostRegistered();
        else
            emit StatusNotifierHostUnregistered();
    }

public slots:
    void RegisterStatusNotifierItem(const QString &service)
    {
        // A path alone names an item on the caller's own connection.
        const QString name = service.startsWith(QLatin1Char('/')) ? message().service() : service;
        if (!registered.contains(name)) {
            registered << name;
            owners->addWatchedService(name);
        }
        emit StatusNotifierItemRegistered(name);
        say(QStringLiteral("item %1 pid %2")
                .arg(name)
                .arg(connection().interface()->servicePid(name).value()));
    }
    void RegisterStatusNotifierHost(const QString &) { setHost(true); }

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
    void StatusNotifierHostUnregistered();

private:
    bool host;
    QStringList registered;
    QDBusServiceWatcher *owners;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool host = !app.arguments().contains(QStringLiteral("--no-host"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    Watcher watcher(host);
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "cannot own org.kde.StatusNotifierWatcher: %s\n",
                     bus.lastError().message().toUtf8().constData());
        return 1;
    }
    say(QStringLiteral("ready"));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&]() {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).trimmed().split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2 && words[0] == "host") {
                watcher.setHost(words[1] == "1");
                say(QStringLiteral("ok"));
            } else {
                say(QStringLiteral("unknown"));
            }
        }
    });
    return app.exec();
}

#include "snwatcher_standin.moc"
