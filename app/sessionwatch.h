#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The login session this service runs in, as logind (org.freedesktop.login1 on the system bus)
// knows it. With fast user switching only the session in front may use the pad (udev gives it
// to that session's user), so a service whose session is not the active one of its seat lets go
// of the port and the pad until it is. Where there is no logind, or it knows no session for this
// process, nothing is followed and the service serves as it always has.

namespace login1 {
inline const QString service = QStringLiteral("org.freedesktop.login1");
inline const QString managerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace login1

// A session's seat, as logind's property Seat gives it: (so), the seat's name and object path;
// an empty name for a session without a seat.
struct SessionSeat
{
    QString id;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(SessionSeat)
class QDBusArgument;
QDBusArgument &operator<<(QDBusArgument &argument, const SessionSeat &seat);
const QDBusArgument &operator>>(const QDBusArgument &argument, SessionSeat &seat);

// What a session's PropertiesChanged signal says of whether it is active: Unknown when it does
// not say (another interface, or Active not among the changes); Ask when Active changed without
// its value (listed as invalidated), so it must be read.
enum class ActiveChange { Unknown, Active, Inactive, Ask };
ActiveChange activeChange(const QString &interface, const QVariantMap &changed,
                          const QStringList &invalidated);

// The pid that asks logind for the caller's own session: it takes the process from the bus
// connection, which holds also where this process's pid means another process to logind (a pid
// namespace, as the tests run in).
constexpr uint kSessionOfCaller = 0;

// This process's session, for --check.
struct SessionFinding
{
    enum State { NoLogind, NoSession, Active, Inactive };
    State state = NoLogind;
    QString id;     // logind's session id, e.g. "3"
    QString seat;   // e.g. "seat0"; empty without a seat
    QString detail; // NoSession: what logind answered
};
// The report's line for the session, and the problem it makes (empty when none).
QString sessionFindingText(const SessionFinding &session);
QString sessionProblem(const SessionFinding &session);
QString sessionStateName(SessionFinding::State state);
// Asks logind as SessionWatch does, waiting for each answer; for --check, not for the service.
SessionFinding findSession(const QDBusConnection &bus, uint pid);

// Follows the session of this process. Lives on the main thread; never waits for the bus: every
// call is answered through the event loop.
class SessionWatch : public QObject
{
    Q_OBJECT

public:
    explicit SessionWatch(const QDBusConnection &bus, QObject *parent = nullptr);
    // Asks logind for the session of pid (kSessionOfCaller: this process), or where it has none
    // the user's display session, and follows it from then on. Nothing happens without logind, or
    // without either.
    void start(uint pid);
    bool isActive() const { return active; }

signals:
    // Only when it changes; the session counts as active until logind says otherwise.
    void activeChanged(bool active);

private slots:
    void onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                             const QStringList &invalidated);

private:
    // Asks for the session's object (of this process's pid; where there is none, the user's
    // display session) and follows it.
    void ask(const QDBusMessage &question, bool thenDisplaySession);
    void follow(const QString &path);
    void askActive();
    void setActive(bool value);

    QDBusConnection bus;
    QString sessionPath;
    bool active = true;
};
