// A stand-in for logind on a bus of the test's own (DBUS_SYSTEM_BUS_ADDRESS): the parts of
// org.freedesktop.login1 that padx42 uses, for one session, driven from standard input.
//
//   padx42-logind-standin [--inactive]
//
// Manager.GetSessionByPID answers /org/freedesktop/login1/session/c42 for every pid, and so does
// Manager.GetSession("auto") (the caller's session, else the user's display session); the
// session has Id "c42", Seat ("seat0", ...) and Active (true; --inactive: false). Lines on
// standard input:
//   active 0|1       sets Active and says so in PropertiesChanged, with the value
//   invalidate 0|1   sets Active and lists it in PropertiesChanged as invalidated, without it
//   by-pid 0|1       whether GetSessionByPID knows the session (0: NoSessionForPID, as for a
//                    program started outside any session)
//   display 0|1      whether GetSession("auto") knows it (0: NoSuchSession)
//   ghost 0|1        whether both answer a session path that has no object behind it (1: every
//                    property of it fails to be read, as from a logind that answers badly)
// Each line is answered "ok" once the signal is sent. "ready" once the name is owned; ends when
// standard input ends.

#include "app/sessionwatch.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {
const QString kSessionPath = QStringLiteral("/org/freedesktop/login1/session/c42");

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}
} // namespace

class Manager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    bool byPid = true;
    bool display = true;
    bool ghost = false;

    QDBusObjectPath sessionPath() const
    {
        return QDBusObjectPath(ghost ? QStringLiteral("/org/freedesktop/login1/session/gone")
                                     : kSessionPath);
    }

public slots:
    QDBusObjectPath GetSession(const QString &id)
    {
        if (!display || (id != QLatin1String("auto") && id != QLatin1String("c42"))) {
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"),
                           QStringLiteral("No session '%1' known").arg(id));
            return QDBusObjectPath();
        }
        return sessionPath();
    }

    QDBusObjectPath GetSessionByPID(uint pid)
    {
        if (!byPid) {
            sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSessionForPID"),
                           QStringLiteral("PID %1 does not belong to any known session").arg(pid));
            return QDBusObjectPath();
        }
        return sessionPath();
    }
};

class Session : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(SessionSeat Seat READ seat)
    Q_PROPERTY(bool Active READ isActive)

public:
    QString id() const { return QStringLiteral("c42"); }
    SessionSeat seat() const
    {
        return {QStringLiteral("seat0"), QDBusObjectPath("/org/freedesktop/login1/seat/seat0")};
    }
    bool isActive() const { return active; }
    void preset(bool value) { active = value; }

    void setActive(bool value, bool withValue)
    {
        active = value;
        QDBusMessage signal = QDBusMessage::createSignal(
            kSessionPath, login1::propertiesInterface, QStringLiteral("PropertiesChanged"));
        QVariantMap changed;
        QStringList invalidated;
        if (withValue)
            changed.insert(QStringLiteral("Active"), value);
        else
            invalidated << QStringLiteral("Active");
        signal << login1::sessionInterface << changed << invalidated;
        QDBusConnection::systemBus().send(signal);
    }

private:
    bool active = true;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<SessionSeat>();
    const QStringList args = app.arguments();
    Manager manager;
    Session session;
    if (args.contains(QStringLiteral("--inactive")))
        session.preset(false);

    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "padx42-logind-standin: no bus: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    if (!bus.registerObject(login1::managerPath, &manager, QDBusConnection::ExportAllSlots) ||
        !bus.registerObject(kSessionPath, &session, QDBusConnection::ExportAllProperties) ||
        !bus.registerService(login1::service)) {
        std::fprintf(stderr, "padx42-logind-standin: cannot serve: %s\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    say("ready");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QList<QByteArray> words = pending.left(end).simplified().split(' ');
            pending.remove(0, end + 1);
            if (words.size() == 2 && (words[0] == "active" || words[0] == "invalidate")) {
                session.setActive(words[1] == "1", words[0] == "active");
                say("ok");
            } else if (words.size() == 2 && words[0] == "by-pid") {
                manager.byPid = words[1] == "1";
                say("ok");
            } else if (words.size() == 2 && words[0] == "display") {
                manager.display = words[1] == "1";
                say("ok");
            } else if (words.size() == 2 && words[0] == "ghost") {
                manager.ghost = words[1] == "1";
                say("ok");
            } else {
                say("error: active 0|1, invalidate 0|1, by-pid 0|1, display 0|1, ghost 0|1");
            }
        }
    });
    return app.exec();
}

#include "logind_standin.moc"
