#pragma once

#include "app/trayhosts.h"
#include "web/pageprotocol.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

struct ServiceConfig;

// What the running service tells of itself on the session bus (org.padx42.Service), for
// `padx42 --check` and for an administrator's look: what it runs on, how its icon shows, whether
// its pad is open and a page is active. Never what a page sent or was sent, never its origin.
struct ServiceState
{
    QString version;
    QString platform;                   // the Qt platform it runs on: xcb, wayland, ...
    TrayKind trayKind = TrayKind::None; // the kind of its icon
    bool trayShown = false;             // whether a host shows that icon now
    bool padOpen = false;
    int pageProtocol = 0; // the active page's protocol: 0 none, 1, 2
    QString configFile;   // the administrator's file it read
    bool configFound = false;
    QString originPolicy; // "this-machine", "listed" or "every"
    QString originsFrom;  // "file" or "build"
    QStringList allowedOrigins;
    // The seal it holds for want of the file's word (a file missing, unreadable, empty or naming
    // no certificate after it had sealed): the log's sentence; empty when it holds none.
    QString sealHeld;
    qint64 pid = -1; // the process that owns the name (filled in by whoever asks)

    bool operator==(const ServiceState &o) const;
};

namespace servicebus {
constexpr char name[] = "org.padx42.Service";
constexpr char path[] = "/org/padx42/Service";
constexpr char interface[] = "org.padx42.Service";
// How long --check waits for the service's answer.
constexpr int queryTimeoutMs = 2000;
} // namespace servicebus

// One of ServiceState's facts as the bus and --check's JSON tell it. Every list of the facts
// (the bus's properties, a state read back from them, the JSON, the comparison) goes through
// serviceFields(), so that a fact added there is added to each.
struct ServiceField
{
    const char *property; // its D-Bus property; nullptr: not on the bus
    const char *jsonKey;  // its key in --check's "service" object; nullptr: not there
    int type;             // the QMetaType of its value, on the bus and from read
    QVariant (*read)(const ServiceState &state);
    // Sets it from a value of type; false when the value is none it can have. Null for a fact
    // derived from others, which a state read back from the bus must agree with.
    bool (*write)(ServiceState &state, const QVariant &value);
};
// The facts, each once.
const std::vector<ServiceField> &serviceFields();

// The properties of the bus interface, by their D-Bus names, for a state.
QVariantMap serviceProperties(const ServiceState &state);
// The properties whose values differ from before to after (or are new), with their new values:
// the body of a PropertiesChanged signal.
QVariantMap changedProperties(const QVariantMap &before, const QVariantMap &after);
// A state back from the properties a GetAll answered; nothing when one is missing or of another
// type (a different program, or a service of another version, owns the name).
std::optional<ServiceState> serviceStateFromProperties(const QVariantMap &properties);

// Asks the service on the bus, waiting at most timeoutMs; nothing when no service answers.
std::optional<ServiceState> askRunningService(const QDBusConnection &bus,
                                              int timeoutMs = servicebus::queryTimeoutMs);

class ServiceStatusNode;

// The object on the bus. Its properties are read-only; its slots, which the service's own parts
// call, are not on the bus. The bus reaches a node that answers Get, GetAll, Introspect and Ping
// alone, from a copy of the properties, and an error to anything else: nothing there changes the
// service, whatever QObject offers.
class ServiceStatus : public QObject
{
    Q_OBJECT

public:
    // Version and platform are this process's (QGuiApplication::platformName(), when there is
    // an application).
    explicit ServiceStatus(QObject *parent = nullptr);
    ~ServiceStatus() override;

    // Registers the object and takes the name; false (and a log line) when the name is taken.
    // Without a session bus it does nothing and returns false.
    bool publish(QDBusConnection bus);

    const ServiceState &state() const { return current; }

public slots:
    void setTray(TrayKind kind, bool shownByHost);
    void setPadOpen(bool open);
    // The active page's protocol, or none; a value outside the enum counts as none.
    void setActivePage(ActiveProtocol protocol);
    // The administrator's file as read at start and after each change: its path and what it
    // allows.
    void setConfig(const ServiceConfig &config);

private:
    void update(const ServiceState &next);

    ServiceState current;
    ServiceStatusNode *node;
    QDBusConnection bus{QString()};
    bool published = false;
};

// The D-Bus introspection of the node: the interface's properties, each read-only.
QString serviceIntrospection();
