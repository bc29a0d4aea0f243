/*
 * Finds out from logind, over the system bus, which login session a process belongs to and whether
 * that session is in front. There are two ways in: findSession asks with blocking calls and
 * returns one finding, which the text functions turn into words, while SessionWatch asks
 * asynchronously and then follows the session's changes. Both look the session up by process id
 * first and fall back to the user's display session. In the watch, start leads through ask to
 * follow, which subscribes and then reads Active; that read and later signals end in setActive,
 * which emits activeChanged when the value differs.
 */
#include "app/sessionwatch.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDebug>

// Writes a seat as a D-Bus structure, id first and then path. The reading operator below has to
// keep the same order, or the fields would not match.
QDBusArgument &operator<<(QDBusArgument &argument, const SessionSeat &seat)
{
    argument.beginStructure();
    argument << seat.id << seat.path;
    argument.endStructure();
    return argument;
}

// findSession's qdbus_cast uses this to unpack the session's Seat property.
const QDBusArgument &operator>>(const QDBusArgument &argument, SessionSeat &seat)
{
    argument.beginStructure();
    argument >> seat.id >> seat.path;
    argument.endStructure();
    return argument;
}

// Sorts a PropertiesChanged signal by what it says of Active: a usable value, a change without one
// (Ask), or nothing of interest (Unknown). It touches no state, and onPropertiesChanged acts on
// the result.
ActiveChange activeChange(const QString &interface, const QVariantMap &changed,
                          const QStringList &invalidated)
{
    if (interface != login1::sessionInterface)
        return ActiveChange::Unknown;
    const auto it = changed.constFind(QStringLiteral("Active"));
    if (it != changed.constEnd()) {
        // Active is there but is not a boolean, so the value is not trusted and the property is
        // read afresh.
        if (it->userType() != QMetaType::Bool)
            return ActiveChange::Ask;
        return it->toBool() ? ActiveChange::Active : ActiveChange::Inactive;
    }
    // An invalidated property has changed without its new value being sent, so it has to be asked
    // for.
    return invalidated.contains(QStringLiteral("Active")) ? ActiveChange::Ask
                                                          : ActiveChange::Unknown;
}

namespace {

// The answer to Get is a variant, which is why callers read it as a QDBusVariant and unwrap it
// once more.
QDBusMessage getProperty(const QString &path, const QString &interface, const QString &name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(login1::service, path,
                                                       login1::propertiesInterface,
                                                       QStringLiteral("Get"));
    call << interface << name;
    return call;
}

// The argument has to stay a uint: QtDBus marshals it as u, the type GetSessionByPID takes.
QDBusMessage sessionOfPid(uint pid)
{
    QDBusMessage call = QDBusMessage::createMethodCall(login1::service, login1::managerPath,
                                                       login1::managerInterface,
                                                       QStringLiteral("GetSessionByPID"));
    call << pid;
    return call;
}

// The user's display session, for a process outside any session: logind's "auto" is the
// caller's session, or where it has none (a program started by the user's systemd, as desktops
// start their autostart programs), the session that holds the user's display.
QDBusMessage displaySession()
{
    QDBusMessage call = QDBusMessage::createMethodCall(login1::service, login1::managerPath,
                                                       login1::managerInterface,
                                                       QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    return call;
}

// A bus without a connection, a failed query and a name without an owner all count as no logind.
bool hasLogind(const QDBusConnection &bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(login1::service);
    return registered.isValid() && registered.value();
}

} // namespace

QString sessionStateName(SessionFinding::State state)
{
    // Indexed by the state, so the order has to follow the enum's values.
    static const char *const names[] = {"no-logind", "no-session", "active", "inactive"};
    return QString::fromLatin1(names[state]);
}

QString sessionFindingText(const SessionFinding &s)
{
    // For a session c2 without a seat the text reads "c2 on no seat, active: ...".
    const QString seat = s.seat.isEmpty() ? QStringLiteral("no seat") : s.seat;
    switch (s.state) {
    case SessionFinding::NoLogind:
        return QStringLiteral("no logind on the system bus: padx42 holds the port whichever "
                              "session is in front");
    case SessionFinding::NoSession:
        return QStringLiteral("logind knows no session of this process (%1): padx42 holds the "
                              "port whichever session is in front")
            .arg(s.detail);
    case SessionFinding::Active:
        return QStringLiteral("%1 on %2, active: padx42 serves pages while it stays in front")
            .arg(s.id, seat);
    case SessionFinding::Inactive:
        return QStringLiteral("%1 on %2, not active: padx42 holds neither the port nor the pad "
                              "until this session is in front again")
            .arg(s.id, seat);
    }
    // For a state outside the enum; the cases above all return.
    return QString();
}

// An empty string means no problem. Without logind or without a session the port is held anyway,
// so only an inactive session is reported.
QString sessionProblem(const SessionFinding &s)
{
    if (s.state != SessionFinding::Inactive)
        return QString();
    return QStringLiteral("this session (%1) is not the active one of %2: another user's session "
                          "is in front, and has the pad")
        .arg(s.id, s.seat.isEmpty() ? QStringLiteral("its seat") : s.seat);
}

SessionFinding findSession(const QDBusConnection &bus, uint pid)
{
    qDBusRegisterMetaType<SessionSeat>();
    SessionFinding finding;
    // The finding goes back as it was constructed, with no session, seat or detail filled in.
    if (!hasLogind(bus))
        return finding;
    // The first question fails for a process outside any session; the display session is then
    // tried, and its answer replaces the first.
    QDBusReply<QDBusObjectPath> path = bus.call(sessionOfPid(pid));
    if (!path.isValid())
        path = bus.call(displaySession());
    if (!path.isValid()) {
        finding.state = SessionFinding::NoSession;
        // Names the error of the second question, as path was overwritten by it.
        finding.detail = path.error().name();
        return finding;
    }
    const QString session = path.value().path();
    const QDBusReply<QDBusVariant> id =
        bus.call(getProperty(session, login1::sessionInterface, QStringLiteral("Id")));
    const QDBusReply<QDBusVariant> seat =
        bus.call(getProperty(session, login1::sessionInterface, QStringLiteral("Seat")));
    const QDBusReply<QDBusVariant> active =
        bus.call(getProperty(session, login1::sessionInterface, QStringLiteral("Active")));
    // The three reads fail independently: without an Id the object path stands in for it, and
    // without a Seat the seat stays as constructed.
    finding.id = id.isValid() ? id.value().variant().toString() : session;
    // Seat is a structure, so it arrives inside the variant as a QDBusArgument and needs the cast;
    // Id and Active are plain values.
    if (seat.isValid())
        finding.seat =
            qdbus_cast<SessionSeat>(seat.value().variant().value<QDBusArgument>()).id;
    // A session whose state cannot be read is taken as active, as the service does.
    finding.state = !active.isValid() || active.value().variant().toBool()
                        ? SessionFinding::Active
                        : SessionFinding::Inactive;
    return finding;
}

SessionWatch::SessionWatch(const QDBusConnection &systemBus, QObject *parent)
    : QObject(parent), bus(systemBus)
{
}

// Without logind nothing is followed, and active keeps its initial value. The check for logind
// waits for the bus; the questions after it do not.
void SessionWatch::start(uint pid)
{
    if (!hasLogind(bus))
        return;
    ask(sessionOfPid(pid), true);
}

// The flag allows one fallback: start passes true, and the retry with the display session passes
// false, so at most two questions are sent.
void SessionWatch::ask(const QDBusMessage &question, bool thenDisplaySession)
{
    // Being a child of this object, the watcher goes with it, and no answer reaches a watch that
    // has been destroyed.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(question), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, thenDisplaySession](QDBusPendingCallWatcher *call) {
                // Not deleted at once, because this runs inside the watcher's own signal.
                call->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *call;
                if (reply.isError() && thenDisplaySession) {
                    ask(displaySession(), false);
                    return;
                }
                if (reply.isError()) {
                    qDebug() << "no login session for this process, the port is held "
                                "whichever session is in front; logind said"
                             << reply.error().name();
                    // Nothing is followed after this, so active keeps its initial value and
                    // activeChanged is not emitted.
                    return;
                }
                follow(reply.value().path());
            });
}

void SessionWatch::follow(const QString &path)
{
    // Set before askActive, which builds its question from it, now and after later signals.
    sessionPath = path;
    qDebug() << "following the login session" << path;
    // Before the first read, so that no change falls between the two.
    bus.connect(login1::service, path, login1::propertiesInterface,
                QStringLiteral("PropertiesChanged"), this,
                SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    askActive();
}

void SessionWatch::askActive()
{
    auto *watcher = new QDBusPendingCallWatcher(
        bus.asyncCall(getProperty(sessionPath, login1::sessionInterface, QStringLiteral("Active"))),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *call;
                // A failed read leaves active as it was instead of counting as inactive.
                if (!reply.isError())
                    setActive(reply.value().variant().toBool());
            });
}

// Connected by its signature as text in follow, so a change to these parameters has to be made
// there too. They mirror the signal's body: interface, changed values, invalidated names.
void SessionWatch::onPropertiesChanged(const QString &interface, const QVariantMap &changed,
                                       const QStringList &invalidated)
{
    switch (activeChange(interface, changed, invalidated)) {
    case ActiveChange::Active:
        setActive(true);
        break;
    case ActiveChange::Inactive:
        setActive(false);
        break;
    case ActiveChange::Ask:
        askActive();
        break;
    case ActiveChange::Unknown:
        break;
    }
}

void SessionWatch::setActive(bool value)
{
    // Repeated values are dropped. If the first read confirms the initial value no signal follows,
    // so a receiver cannot wait for one to learn the starting state.
    if (value == active)
        return;
    // Stored before the signal, so that a slot that looks at the watch finds the new value.
    active = value;
    emit activeChanged(value);
}
