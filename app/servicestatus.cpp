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
const char *const kOriginKinds[] = {"this-machine", "listed", "every"};

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// The D-Bus type of each property, in the order of serviceProperties' map (by name).
const char *dbusType(const QVariant &value)
{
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
} // namespace

// Answers the bus from a copy of the properties, under a lock: QtDBus may call it on its own
// thread.
class ServiceStatusNode : public QDBusVirtualObject
{
public:
    void setProperties(const QVariantMap &p)
    {
        QMutexLocker lock(&mutex);
        properties = p;
    }

    QString introspect(const QString &) const override { return serviceIntrospection(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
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
            reply = it == properties.constEnd()
                        ? message.createErrorReply(QDBusError::UnknownProperty,
                                                   QStringLiteral("no such property"))
                        : message.createReply(QVariant::fromValue(QDBusVariant(it.value())));
        } else if (interface == kProperties && member == QLatin1String("GetAll") &&
                   args.size() == 1 && args[0].toString() == own) {
            QMutexLocker lock(&mutex);
            reply = message.createReply(QVariant(properties));
        } else if (interface == kProperties && (member == QLatin1String("Get") ||
                                                member == QLatin1String("GetAll"))) {
            reply = message.createErrorReply(QDBusError::UnknownInterface,
                                             QStringLiteral("no such interface"));
        } else if (interface == kProperties && member == QLatin1String("Set")) {
            reply = message.createErrorReply(QDBusError::PropertyReadOnly,
                                             QStringLiteral("every property is read-only"));
        } else if ((interface.isEmpty() ||
                    interface == QLatin1String("org.freedesktop.DBus.Introspectable")) &&
                   member == QLatin1String("Introspect")) {
            reply = message.createReply(
                QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object "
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
                               "  </interface>\n</node>\n"));
        } else if (interface == QLatin1String("org.freedesktop.DBus.Peer") &&
                   member == QLatin1String("Ping")) {
            reply = message.createReply();
        } else {
            reply = message.createErrorReply(QDBusError::UnknownMethod,
                                             QStringLiteral("this object only tells its "
                                                            "properties"));
        }
        connection.send(reply);
        return true;
    }

private:
    QMutex mutex;
    QVariantMap properties;
};

QString serviceIntrospection()
{
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(QLatin1String(servicebus::interface));
    const QVariantMap properties = serviceProperties(ServiceState());
    for (auto it = properties.begin(); it != properties.end(); ++it)
        xml += QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"read\"/>\n")
                   .arg(it.key(), QLatin1String(dbusType(it.value())));
    return xml + QStringLiteral("  </interface>\n");
}

bool ServiceState::operator==(const ServiceState &o) const
{
    return version == o.version && platform == o.platform && trayKind == o.trayKind &&
           trayShown == o.trayShown && padOpen == o.padOpen && pageProtocol == o.pageProtocol &&
           configFile == o.configFile && configFound == o.configFound &&
           originPolicy == o.originPolicy && originsFrom == o.originsFrom &&
           allowedOrigins == o.allowedOrigins && sealHeld == o.sealHeld && pid == o.pid;
}

QVariantMap serviceProperties(const ServiceState &s)
{
    return {{QStringLiteral("Version"), s.version},
            {QStringLiteral("Platform"), s.platform},
            {QStringLiteral("TrayKind"), trayKindName(s.trayKind)},
            {QStringLiteral("TrayShown"), s.trayShown},
            {QStringLiteral("PadOpen"), s.padOpen},
            {QStringLiteral("PageActive"), s.pageProtocol != 0},
            {QStringLiteral("PageProtocol"), s.pageProtocol},
            {QStringLiteral("ConfigFile"), s.configFile},
            {QStringLiteral("ConfigFound"), s.configFound},
            {QStringLiteral("OriginPolicy"), s.originPolicy},
            {QStringLiteral("OriginsFrom"), s.originsFrom},
            {QStringLiteral("AllowedOrigins"), s.allowedOrigins},
            {QStringLiteral("SealHeld"), s.sealHeld}};
}

QVariantMap changedProperties(const QVariantMap &before, const QVariantMap &after)
{
    QVariantMap changed;
    for (auto it = after.begin(); it != after.end(); ++it)
        if (!before.contains(it.key()) || before.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    return changed;
}

std::optional<ServiceState> serviceStateFromProperties(const QVariantMap &p)
{
    // Each property with the type the bus gives it: strings, booleans, a 32-bit integer, and
    // the origins as a string list.
    const auto has = [&p](const char *name, int type) {
        return p.value(QLatin1String(name)).userType() == type;
    };
    for (const char *name : {"Version", "Platform", "TrayKind", "ConfigFile", "OriginPolicy",
                             "OriginsFrom", "SealHeld"})
        if (!has(name, QMetaType::QString))
            return std::nullopt;
    for (const char *name : {"TrayShown", "PadOpen", "PageActive", "ConfigFound"})
        if (!has(name, QMetaType::Bool))
            return std::nullopt;
    if (!has("PageProtocol", QMetaType::Int) || !has("AllowedOrigins", QMetaType::QStringList))
        return std::nullopt;
    ServiceState s;
    s.version = p.value(QStringLiteral("Version")).toString();
    s.platform = p.value(QStringLiteral("Platform")).toString();
    const QString kind = p.value(QStringLiteral("TrayKind")).toString();
    bool knownKind = false;
    for (TrayKind k : {TrayKind::None, TrayKind::XEmbed, TrayKind::StatusNotifierItem})
        if (kind == trayKindName(k)) {
            s.trayKind = k;
            knownKind = true;
        }
    const int protocol = p.value(QStringLiteral("PageProtocol")).toInt();
    if (!knownKind || protocol < 0 || protocol > 2 ||
        p.value(QStringLiteral("PageActive")).toBool() != (protocol != 0))
        return std::nullopt;
    s.trayShown = p.value(QStringLiteral("TrayShown")).toBool();
    s.padOpen = p.value(QStringLiteral("PadOpen")).toBool();
    s.pageProtocol = protocol;
    s.configFile = p.value(QStringLiteral("ConfigFile")).toString();
    s.configFound = p.value(QStringLiteral("ConfigFound")).toBool();
    s.originPolicy = p.value(QStringLiteral("OriginPolicy")).toString();
    s.originsFrom = p.value(QStringLiteral("OriginsFrom")).toString();
    s.allowedOrigins = p.value(QStringLiteral("AllowedOrigins")).toStringList();
    s.sealHeld = p.value(QStringLiteral("SealHeld")).toString();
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
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant body = reply.arguments().constFirst();
    if (body.userType() != qMetaTypeId<QDBusArgument>())
        return std::nullopt;
    std::optional<ServiceState> state =
        serviceStateFromProperties(qdbus_cast<QVariantMap>(body.value<QDBusArgument>()));
    if (state) {
        const QDBusReply<uint> pid = bus.interface()->servicePid(name);
        state->pid = pid.isValid() ? qint64(pid.value()) : -1;
    }
    return state;
}

ServiceStatus::ServiceStatus(QObject *parent) : QObject(parent), node(new ServiceStatusNode)
{
    current.version = QStringLiteral(PADX42_VERSION);
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        current.platform = QGuiApplication::platformName();
    node->setProperties(serviceProperties(current));
}

ServiceStatus::~ServiceStatus()
{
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
    if (!connection.registerService(QLatin1String(servicebus::name))) {
        qDebug() << "the session bus name" << servicebus::name
                 << "is taken:" << connection.lastError().message();
        connection.unregisterObject(QLatin1String(servicebus::path));
        return false;
    }
    bus = connection;
    published = true;
    return true;
}

void ServiceStatus::setTray(TrayKind kind, bool shownByHost)
{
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
    next.sealHeld = config.data.held() ? sealHoldText(config.data, config.path) : QString();
    update(next);
}

void ServiceStatus::update(const ServiceState &next)
{
    const QVariantMap changed = changedProperties(serviceProperties(current), serviceProperties(next));
    current = next;
    node->setProperties(serviceProperties(current));
    if (!published || changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(servicebus::path), kProperties, QStringLiteral("PropertiesChanged"));
    signal << QLatin1String(servicebus::interface) << changed << QStringList();
    bus.send(signal);
}
