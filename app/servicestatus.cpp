#include "app/servicestatus.h"

#include "web/config.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDebug>
#include <QGuiApplication>

namespace {
const char *const kOriginKinds[] = {"this-machine", "listed", "every"};

const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
} // namespace

bool ServiceState::operator==(const ServiceState &o) const
{
    return version == o.version && platform == o.platform && trayKind == o.trayKind &&
           trayShown == o.trayShown && padOpen == o.padOpen && pageProtocol == o.pageProtocol &&
           configFile == o.configFile && configFound == o.configFound &&
           originPolicy == o.originPolicy && originsFrom == o.originsFrom &&
           allowedOrigins == o.allowedOrigins && pid == o.pid;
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
            {QStringLiteral("AllowedOrigins"), s.allowedOrigins}};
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
                             "OriginsFrom"})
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

ServiceStatus::ServiceStatus(QObject *parent) : QObject(parent)
{
    current.version = QStringLiteral(PADX42_VERSION);
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        current.platform = QGuiApplication::platformName();
}

bool ServiceStatus::publish(QDBusConnection connection)
{
    if (!connection.isConnected())
        return false;
    // The properties only: the slots stay off the bus.
    if (!connection.registerObject(QLatin1String(servicebus::path), this,
                                   QDBusConnection::ExportAllProperties)) {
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

void ServiceStatus::setActivePage(int protocol)
{
    ServiceState next = current;
    next.pageProtocol = protocol == 1 || protocol == 2 ? protocol : 0;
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
    update(next);
}

void ServiceStatus::update(const ServiceState &next)
{
    const QVariantMap changed = changedProperties(serviceProperties(current), serviceProperties(next));
    current = next;
    if (!published || changed.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(servicebus::path), kProperties, QStringLiteral("PropertiesChanged"));
    signal << QLatin1String(servicebus::interface) << changed << QStringList();
    bus.send(signal);
}
