/*
 * Puts the service's state on the session bus as read-only D-Bus properties, and reads such a
 * state back from a running service. One table of fields drives the introspection, the property
 * map, the comparison of states and the parsing of a GetAll answer. A setter changes a copy of the
 * current state and hands it to update, which works out the difference, refreshes the map the bus
 * node answers from, and sends PropertiesChanged once the object is published. The asking side
 * runs the other way: askRunningService calls GetAll, checks the answer against the table and adds
 * the owner's process id.
 */
#include "app/servicestatus.h"

#include "web/config.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDebug>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>

namespace {
// Indexed by the origins' kind in setConfig, so the order here has to follow the values of that
// enum, and a new kind needs its name at the matching position.
const char *const kOriginKinds[] = {"this-machine", "listed", "every"};

// Shared by both sides: the node compares incoming calls with it, askRunningService calls GetAll
// on it, and update sends its signal from it.
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The D-Bus type of each property, in the order of serviceProperties' map (by name).
const char *dbusType(const QVariant &value)
{
    // These three types and strings cover what serviceFields puts on the bus. A field of another
    // type, such as a qint64, would be announced as "s" by the default case, so it needs a case of
    // its own before it gets a property name.
    switch (value.userType()) {
    case QMetaType::Bool:
        return "b";
    case QMetaType::Int:
        return "i";
    case QMetaType::QStringList:
        return "as";
    default:
        return "s";
    }
}
// What Introspect answers: the interface's properties (serviceIntrospection) and the two standard
// interfaces the node answers besides.
QString introspectionDocument()
{
    return QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object "
                          "Introspection 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/"
                          "introspect.dtd\">\n<node>\n") +
           serviceIntrospection() +
           QStringLiteral("  <interface name=\"org.freedesktop.DBus.Properties\">\n"
                          "    <method name=\"Get\"><arg name=\"interface_name\" "
                          "type=\"s\" direction=\"in\"/><arg name=\"property_name\" "
                          "type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" "
                          "direction=\"out\"/></method>\n"
                          "    <method name=\"GetAll\"><arg name=\"interface_name\" "
                          "type=\"s\" direction=\"in\"/><arg name=\"values\" "
                          "type=\"a{sv}\" direction=\"out\"/></method>\n"
                          "    <signal name=\"PropertiesChanged\"><arg "
                          "name=\"interface_name\" type=\"s\"/><arg "
                          "name=\"changed_properties\" type=\"a{sv}\"/><arg "
                          "name=\"invalidated_properties\" type=\"as\"/></signal>\n"
                          "  </interface>\n"
                          "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                          "    <method name=\"Introspect\"><arg name=\"xml_data\" "
                          "type=\"s\" direction=\"out\"/></method>\n"
                          "  </interface>\n</node>\n");
}

// Takes the value type out of a pointer to member: &ServiceState::padOpen is a bool
// ServiceState::*, so type is bool.
template <typename T> struct MemberType;
template <typename T> struct MemberType<T ServiceState::*>
{
    using type = T;
};

// A fact that is one member of the state, as it is.
template <auto member> ServiceField plainField(const char *property, const char *jsonKey)
{
    using T = typename MemberType<decltype(member)>::type;
    // The member is a template argument and not a capture, so both lambdas convert to the plain
    // function pointers that ServiceField holds.
    return {property, jsonKey, qMetaTypeId<T>(),
            [](const ServiceState &s) { return QVariant::fromValue(s.*member); },
            [](ServiceState &s, const QVariant &value) {
                // value<T>() converts a value of another type, or falls back to a default, without
                // complaint. serviceStateFromProperties therefore compares the type before it
                // calls write.
                s.*member = value.value<T>();
                return true;
            }};
}

} // namespace

// Answers the bus from a copy of the properties, under a lock: QtDBus may call it on its own
// thread.
class ServiceStatusNode : public QDBusVirtualObject
{
public:
    // Replaces the whole map under the lock, so that a call being answered on another thread sees
    // either the old properties or the new ones, not a mixture.
    void setProperties(const QVariantMap &p)
    {
        QMutexLocker lock(&mutex);
        properties = p;
    }

    // Gives the service's own interface element alone; handleMessage answers an Introspect call
    // with the complete document.
    QString introspect(const QString &) const override { return serviceIntrospection(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        // False leaves the message to QtDBus; from here on the node answers the call itself, if
        // need be with an error.
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        const QString interface = message.interface(), member = message.member();
        const QVariantList args = message.arguments();
        const QString own = QLatin1String(servicebus::interface);
        QDBusMessage reply;
        if (interface == kProperties && member == QLatin1String("Get") && args.size() == 2 &&
            args[0].toString() == own) {
            QMutexLocker lock(&mutex);
            const auto it = properties.constFind(args[1].toString());
            // Get answers with the signature v, so the value is wrapped in a QDBusVariant. A bare
            // QVariant would go out as its plain type, such as b for PadOpen.
            reply = it == properties.constEnd()
                        ? message.createErrorReply(QDBusError::UnknownProperty,
                                                   QStringLiteral("no such property"))
                        : message.createReply(QVariant::fromValue(QDBusVariant(it.value())));
        } else if (interface == kProperties && member == QLatin1String("GetAll") &&
                   args.size() == 1 && args[0].toString() == own) {
            QMutexLocker lock(&mutex);
            // QtDBus marshals a QVariantMap as a{sv}, wrapping the values itself, so no
            // QDBusVariant is needed here.
            reply = message.createReply(QVariant(properties));
        } else if (interface == kProperties && (member == QLatin1String("Get") ||
                                                member == QLatin1String("GetAll"))) {
            // Reached when the call names another interface, and also when its number of arguments
            // does not fit, since the branches above test both.
            reply = message.createErrorReply(QDBusError::UnknownInterface,
                                             QStringLiteral("no such interface"));
        } else if (interface == kProperties && member == QLatin1String("Set")) {
            reply = message.createErrorReply(QDBusError::PropertyReadOnly,
                                             QStringLiteral("every property is read-only"));
        } else if ((interface.isEmpty() ||
                    interface == QLatin1String("org.freedesktop.DBus.Introspectable")) &&
                   member == QLatin1String("Introspect")) {
            // D-Bus lets a caller leave the interface out of a method call, hence the empty name
            // accepted beside the standard one.
            reply = message.createReply(introspectionDocument());
        } else if (interface == QLatin1String("org.freedesktop.DBus.Peer") &&
                   member == QLatin1String("Ping")) {
            reply = message.createReply();
        } else {
            reply = message.createErrorReply(QDBusError::UnknownMethod,
                                             QStringLiteral("this object only tells its "
                                                            "properties"));
        }
        // The lockers ended with their branches, so the mutex is free while the reply goes out.
        connection.send(reply);
        return true;
    }

private:
    // Guards properties, which ServiceStatus replaces and handleMessage reads.
    QMutex mutex;
    QVariantMap properties;
};

QString serviceIntrospection()
{
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(QLatin1String(servicebus::interface));
    // Only names and types matter here, so a default state will do: PadOpen is false, which gives
    // "b", and PageProtocol is 0, which gives "i".
    const QVariantMap properties = serviceProperties(ServiceState());
    for (auto it = properties.begin(); it != properties.end(); ++it)
        xml += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"read\"/>\n")
                   .arg(it.key(), QLatin1String(dbusType(it.value())));
    return xml + QStringLiteral("  </interface>\n");
}

const std::vector<ServiceField> &serviceFields()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::vector<ServiceField> fields{
        plainField<&ServiceState::version>("Version", "version"),
        plainField<&ServiceState::platform>("Platform", "platform"),
        {"TrayKind", "trayKind", QMetaType::QString,
         [](const ServiceState &s) { return QVariant(trayKindName(s.trayKind)); },
         [](ServiceState &s, const QVariant &value) {
             // Goes from the name back to the kind by trying each one listed. A kind missing from
             // this list could be published but not read back.
             for (TrayKind kind : {TrayKind::None, TrayKind::XEmbed, TrayKind::StatusNotifierItem})
                 if (value.toString() == trayKindName(kind)) {
                     s.trayKind = kind;
                     return true;
                 }
             return false;
         }},
        plainField<&ServiceState::trayShown>("TrayShown", "trayShown"),
        plainField<&ServiceState::padOpen>("PadOpen", "padOpen"),
        {"PageActive", "pageActive", QMetaType::Bool,
         [](const ServiceState &s) { return QVariant(s.pageProtocol != 0); }, nullptr},
        {"PageProtocol", "pageProtocol", QMetaType::Int,
         [](const ServiceState &s) { return QVariant(s.pageProtocol); },
         [](ServiceState &s, const QVariant &value) {
             // Stores first and judges afterwards. A refused value stays in s, which does no harm
             // in serviceStateFromProperties, as it drops the whole state on false.
             s.pageProtocol = value.toInt();
             return s.pageProtocol >= 0 && s.pageProtocol <= 2;
         }},
        plainField<&ServiceState::configFile>("ConfigFile", "configFile"),
        plainField<&ServiceState::configFound>("ConfigFound", "configFound"),
        plainField<&ServiceState::originPolicy>("OriginPolicy", "originPolicy"),
        plainField<&ServiceState::originsFrom>("OriginsFrom", "originsFrom"),
        plainField<&ServiceState::allowedOrigins>("AllowedOrigins", "allowedOrigins"),
        plainField<&ServiceState::sealHeld>("SealHeld", nullptr),
        // Not the service's word: whoever asks fills it in from the bus (askRunningService).
        plainField<&ServiceState::pid>(nullptr, "pid"),
    };
    return fields;
}

bool ServiceState::operator==(const ServiceState &o) const
{
    // Compares through read, so the pid counts too although it is not on the bus.
    for (const ServiceField &field : serviceFields())
        if (field.read(*this) != field.read(o))
            return false;
    return true;
}

QVariantMap serviceProperties(const ServiceState &s)
{
    QVariantMap properties;
    // The pid has no property name and is left out. The map sorts by name, so the table's order
    // does not show on the bus.
    for (const ServiceField &field : serviceFields())
        if (field.property)
            properties.insert(QLatin1String(field.property), field.read(s));
    return properties;
}

QVariantMap changedProperties(const QVariantMap &before, const QVariantMap &after)
{
    QVariantMap changed;
    // Walks the new map only: a property present before and gone after would not be reported. Both
    // maps in update come from the same table, so their names agree.
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()) || before.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    return changed;
}

std::optional<ServiceState> serviceStateFromProperties(const QVariantMap &p)
{
    // Each property with the type the bus gives it, and a value the state can have; the ones
    // derived from others agreeing with them.
    ServiceState s;
    for (const ServiceField &field : serviceFields()) {
        if (!field.property)
            continue;
        // A missing property yields an invalid QVariant, whose type matches no field, so absence
        // and a wrong type are refused by the same test.
        const QVariant value = p.value(QLatin1String(field.property));
        if (value.userType() != field.type || (field.write && !field.write(s, value)))
            return std::nullopt;
    }
    // Derived fields wait for a second pass because PageActive stands before PageProtocol in the
    // table: during the first pass pageProtocol could still be 0. PageActive true with
    // PageProtocol 0 is refused here.
    for (const ServiceField &field : serviceFields())
        if (field.property && !field.write &&
            field.read(s) != p.value(QLatin1String(field.property)))
            return std::nullopt;
    return s;
}

std::optional<ServiceState> askRunningService(const QDBusConnection &bus, int timeoutMs)
{
    if (!bus.isConnected())
        return std::nullopt;
    const QString name = QLatin1String(servicebus::name);
    // Only a name that has an owner: a call to one without would ask the bus to start it.
    if (!bus.interface() || !bus.interface()->isServiceRegistered(name))
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(name, QLatin1String(servicebus::path),
                                                       kProperties, QStringLiteral("GetAll"));
    call << QLatin1String(servicebus::interface);
    // The owner may leave the bus between the check above and this call; without this flag the bus
    // could then start the service.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant body = reply.arguments().constFirst();
    // A map arrives as a QDBusArgument that is not yet demarshalled; a body of another type is no
    // GetAll answer.
    if (body.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    std::optional<ServiceState> state =
        serviceStateFromProperties(qdbus_cast<QVariantMap>(body.value<QDBusArgument>()));
    // The bus daemon names the process that owns the name, so the pid does not depend on what the
    // service says. It is -1 when the daemon gives none.
    if (state) {
        const QDBusReply<uint> pid = bus.interface()->servicePid(name);
        state->pid = pid.isValid() ? qint64(pid.value()) : -1;
    }
    return state;
}

ServiceStatus::ServiceStatus(QObject *parent) : QObject(parent), node(new ServiceStatusNode)
{
    current.version = QStringLiteral(PADX42_VERSION);
    // The platform name belongs to a GUI application; under a plain QCoreApplication, or with no
    // application, platform stays empty.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        current.platform = QGuiApplication::platformName();
    // Fills the node before publish can expose it, so that the first GetAll finds the full set of
    // properties.
    node->setProperties(serviceProperties(current));
}

ServiceStatus::~ServiceStatus()
{
    // Withdraws the name and the object before the node is deleted, so that the bus has no path
    // left to a dead node.
    if (published) {
        bus.unregisterService(QLatin1String(servicebus::name));
        bus.unregisterObject(QLatin1String(servicebus::path));
    }
    delete node;
}

bool ServiceStatus::publish(QDBusConnection connection)
{
    if (!connection.isConnected())
        return false;
    // The node alone, not this object: its slots and QObject's own stay off the bus.
    if (!connection.registerVirtualObject(QLatin1String(servicebus::path), node)) {
        qDebug() << "cannot offer" << servicebus::path << "on the session bus";
        return false;
    }
    // The name comes after the object, so that a client that sees the name finds something
    // answering at the path.
    if (!connection.registerService(QLatin1String(servicebus::name))) {
        qDebug() << "the session bus name" << servicebus::name
                 << "is taken:" << connection.lastError().message();
        // Takes the object back, as the destructor cleans up only after a publish that succeeded.
        connection.unregisterObject(QLatin1String(servicebus::path));
        return false;
    }
    bus = connection;
    // From here on update sends signals. Changes made earlier are already in the node's map and
    // reach clients through GetAll.
    published = true;
    return true;
}

void ServiceStatus::setTray(TrayKind kind, bool shownByHost)
{
    // The setters work on a copy because update needs the old state, still in current, to find
    // what changed.
    ServiceState next = current;
    next.trayKind = kind;
    next.trayShown = shownByHost;
    update(next);
}

void ServiceStatus::setPadOpen(bool open)
{
    ServiceState next = current;
    next.padOpen = open;
    update(next);
}

void ServiceStatus::setActivePage(ActiveProtocol protocol)
{
    ServiceState next = current;
    // Values outside the two known protocols become none, which keeps the number within the 0 to 2
    // that serviceStateFromProperties accepts.
    next.pageProtocol =
        protocol == ActiveProtocol::Protocol1 || protocol == ActiveProtocol::Protocol2
            ? int(protocol)
            : int(ActiveProtocol::None);
    update(next);
}

void ServiceStatus::setConfig(const ServiceConfig &config)
{
    ServiceState next = current;
    next.configFile = config.path;
    next.configFound = config.found;
    next.originPolicy = QLatin1String(kOriginKinds[config.origins.kind]);
    next.originsFrom =
        config.originsFrom == ServiceConfig::File ? QStringLiteral("file") : QStringLiteral("build");
    next.allowedOrigins = config.origins.origins;
    // Set to empty when no seal is held, so that an earlier sentence does not outlast its cause.
    next.sealHeld = config.data.held() ? sealHoldText(config.data, config.path) : QString();
    update(next);
}

void ServiceStatus::update(const ServiceState &next)
{
    // Has to come before current is overwritten. When a page with protocol 2 becomes active after
    // none, the result holds PageActive true and PageProtocol 2; going from 1 to 2 it holds
    // PageProtocol alone.
    const QVariantMap changed = changedProperties(serviceProperties(current), serviceProperties(next));
    current = next;
    // Refreshed before the signal, so that a client that reacts with a Get receives the new value,
    // and refreshed even when unpublished.
    node->setProperties(serviceProperties(current));
    if (!published || changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(servicebus::path), kProperties, QStringLiteral("PropertiesChanged"));
    // The signal's body is interface, changed values, invalidated names. The last list is empty
    // because the new values themselves are sent.
    signal << QLatin1String(servicebus::interface) << changed << QStringList();
    bus.send(signal);
}
