/*
 * Tests how a ServiceState is turned into D-Bus properties and back, and how ServiceStatus offers
 * them on a bus. The first group of tests works on plain values: a round trip, single changes,
 * answers that must be refused, and the difference between two property maps. The second group
 * starts a private dbus-daemon with two named connections, one for the service and one for a
 * reader, both in this process. As the service answers from the main thread's event loop, blocking
 * calls by the reader go through offThread(). cleanup() drops both connections and stops the
 * daemon after each test or data row.
 */
#include "app/servicestatus.h"
#include "web/config.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <chrono>
#include <future>

#include <unistd.h>

// Lets a QVariant hold a ServiceState, which Qt Test needs to use it as a column of a data table.
Q_DECLARE_METATYPE(ServiceState)

namespace {
// A state with nearly every fact set to something telling, so that a fact lost on the way shows
// up. The rows for refused answers also start from its properties, which are valid as a whole. No
// seal is held, and the pid is left alone because the properties do not carry it.
ServiceState busyState()
{
    ServiceState s;
    s.version = QStringLiteral("0.1.0");
    s.platform = QStringLiteral("wayland");
    s.trayKind = TrayKind::StatusNotifierItem;
    s.trayShown = true;
    s.padOpen = true;
    s.pageProtocol = 2;
    s.configFile = QStringLiteral("/etc/padx42/padx42.conf");
    s.configFound = true;
    s.originPolicy = QStringLiteral("listed");
    s.originsFrom = QStringLiteral("file");
    s.allowedOrigins = QStringList{QStringLiteral("https://shop.example"),
                                   QStringLiteral("https://branch.example:8443")};
    return s;
}

// Runs f on a thread of its own while this one serves the bus: the service's object answers
// from this thread's event loop, so a reader here would wait on itself. Bounded: f's own
// calls carry their time-outs.
template <typename F> auto offThread(F f) -> decltype(f())
{
    // The async policy forces a real thread. A deferred call would never become ready, and the
    // loop below would not end.
    auto result = std::async(std::launch::async, f);
    // Looks at the result without waiting, then handles the pending events for about 10 ms at
    // most, so the service can answer while f is blocked in its call.
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Hands over what f returned, or throws again here what f threw in its thread.
    return result.get();
}

// Hears PropertiesChanged of org.padx42.Service.
class Listener : public QObject
{
    Q_OBJECT
signals:
    void heard(const QVariantMap &changed);
public slots:
    // The parameters follow the standard PropertiesChanged signal: the interface name, the changed
    // values, and the names whose values are not sent along.
    void propertiesChanged(const QString &interface, const QVariantMap &changed,
                           const QStringList &invalidated)
    {
        // A signal that merely named properties as invalidated would not be heard, and the tests
        // that count signals would time out. Changes must arrive with their values.
        if (interface == QLatin1String(servicebus::interface) && invalidated.isEmpty())
            emit heard(changed);
    }
};
} // namespace

// The service's own word on the session bus: the properties as values (no bus), then the object
// on a private bus the test starts: what a reader gets, the change signal, and that nothing on
// the bus changes it.
class TestServiceStatus : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<ServiceState>("state");
        QTest::addRow("a fresh service") << ServiceState();
        QTest::addRow("busy: a protocol 2 page, the pad open, a list of origins") << busyState();
        ServiceState s = busyState();
        // The kind of icon and whether it is shown are separate facts: the kind must survive the
        // trip even while nothing is shown.
        s.trayKind = TrayKind::XEmbed;
        s.trayShown = false;
        s.pageProtocol = 1;
        // An empty list of origins has to come back as an empty list and must not make the state
        // unreadable.
        s.allowedOrigins.clear();
        QTest::addRow("an XEmbed icon whose tray went, a protocol 1 page") << s;
        s = busyState();
        s.sealHeld = QStringLiteral("/etc/padx42/padx42.conf is not there, and ...");
        QTest::addRow("a seal held") << s;
    }
    // Turns the state into properties and back, and expects an equal state.
    void roundTrip()
    {
        QFETCH(ServiceState, state);
        const QVariantMap properties = serviceProperties(state);
        // PageActive is derived from the protocol number: 0 gives false, 1 and 2 give true. The
        // two can therefore never disagree in what the service sends.
        QCOMPARE(properties.value(QStringLiteral("PageActive")).toBool(), state.pageProtocol != 0);
        const std::optional<ServiceState> back = serviceStateFromProperties(properties);
        QVERIFY(back);
        QVERIFY(*back == state);
    }

    // The interface's properties, which readers of the bus know by these names.
    void properties()
    {
        // A QVariantMap keeps its keys sorted, so the expected names are in alphabetical order.
        // There are 13 of them, the number that readOnly() counts in the introspection data; a new
        // property changes both places.
        QCOMPARE(serviceProperties(busyState()).keys(),
                 (QStringList{"AllowedOrigins", "ConfigFile", "ConfigFound", "OriginPolicy",
                              "OriginsFrom", "PadOpen", "PageActive", "PageProtocol", "Platform",
                              "SealHeld", "TrayKind", "TrayShown", "Version"}));
        QCOMPARE(serviceProperties(busyState()).value(QStringLiteral("ConfigFile")),
                 QVariant(QStringLiteral("/etc/padx42/padx42.conf")));
    }

    // A state that differs from a fresh one in one fact: unequal, that fact's property changed
    // (none for the pid, which the bus tells and the service does not), and read back whole.
    void oneFactDiffers_data()
    {
        QTest::addColumn<ServiceState>("state");
        QTest::addColumn<QString>("property");
        ServiceState s;
        // Stores s in a row and then resets it to a fresh state, so that each assignment below
        // makes a state with just that one fact changed. The name goes through "%s" because
        // addRow() takes a format string.
        const auto row = [&s](const char *name, const QString &property) {
            QTest::addRow("%s", name) << s << property;
            s = ServiceState();
        };
        s.version = QStringLiteral("0.2.0");
        row("the version", QStringLiteral("Version"));
        s.platform = QStringLiteral("xcb");
        row("the platform", QStringLiteral("Platform"));
        s.trayKind = TrayKind::XEmbed;
        row("the tray's kind", QStringLiteral("TrayKind"));
        s.trayShown = true;
        row("the icon shown", QStringLiteral("TrayShown"));
        s.padOpen = true;
        row("the pad open", QStringLiteral("PadOpen"));
        // This one fact changes two properties, PageActive and PageProtocol, which is why the test
        // asks whether the named property is among the changes and not whether it is the only one.
        s.pageProtocol = 1;
        row("a page on protocol 1", QStringLiteral("PageProtocol"));
        s.configFile = QStringLiteral("/tmp/padx42.conf");
        row("the config file", QStringLiteral("ConfigFile"));
        s.configFound = true;
        row("the config file found", QStringLiteral("ConfigFound"));
        s.originPolicy = QStringLiteral("every");
        row("the origin policy", QStringLiteral("OriginPolicy"));
        s.originsFrom = QStringLiteral("file");
        row("where the origins come from", QStringLiteral("OriginsFrom"));
        s.allowedOrigins = QStringList{QStringLiteral("https://shop.example")};
        row("the allowed origins", QStringLiteral("AllowedOrigins"));
        s.sealHeld = QStringLiteral("/etc/padx42/padx42.conf is empty");
        row("a seal held", QStringLiteral("SealHeld"));
        // An empty property name stands for no change expected on the bus. The states must still
        // compare as unequal.
        s.pid = 4321;
        row("the pid", QString());
    }
    void oneFactDiffers()
    {
        QFETCH(ServiceState, state);
        QFETCH(QString, property);
        // Shows that the comparison takes this fact into account. Without this check, the equality
        // at the end could pass for a fact that operator== ignores.
        QVERIFY(!(state == ServiceState()));
        const QVariantMap changed =
            changedProperties(serviceProperties(ServiceState()), serviceProperties(state));
        // Both are empty only in the row for the pid. In the others something must have changed,
        // and the named property must be part of it.
        QCOMPARE(changed.isEmpty(), property.isEmpty());
        QVERIFY(property.isEmpty() || changed.contains(property));
        std::optional<ServiceState> back = serviceStateFromProperties(serviceProperties(state));
        QVERIFY(back);
        // The pid is not among the properties, so it is carried over by hand. Everything else must
        // have come through them.
        back->pid = state.pid;
        QVERIFY(*back == state);
    }

    // What a program other than this service, or a mangled answer, gives: no state at all.
    void notAServiceState_data()
    {
        QTest::addColumn<QString>("property");
        QTest::addColumn<QVariant>("value"); // invalid: the property is left out
        QTest::addRow("Version missing") << QStringLiteral("Version") << QVariant();
        QTest::addRow("PadOpen a string")
            << QStringLiteral("PadOpen") << QVariant(QStringLiteral("true"));
        // The protocol number runs from 0, for no page, to 2. This row and the next lie just
        // outside at either end.
        QTest::addRow("PageProtocol 3") << QStringLiteral("PageProtocol") << QVariant(3);
        QTest::addRow("PageProtocol -1") << QStringLiteral("PageProtocol") << QVariant(-1);
        // The base state has protocol 2, so PageActive false contradicts it. Each value is valid
        // alone; the pair is refused.
        QTest::addRow("PageActive beside no protocol")
            << QStringLiteral("PageActive") << QVariant(false);
        QTest::addRow("an unknown tray kind")
            << QStringLiteral("TrayKind") << QVariant(QStringLiteral("Balloon"));
        QTest::addRow("AllowedOrigins one string")
            << QStringLiteral("AllowedOrigins") << QVariant(QStringLiteral("https://shop.example"));
        // The value 2 is right but its type is not: a byte is refused where an int belongs, even
        // though QVariant could convert it.
        QTest::addRow("PageProtocol a byte")
            << QStringLiteral("PageProtocol") << QVariant::fromValue(uchar(2));
        QTest::addRow("SealHeld missing") << QStringLiteral("SealHeld") << QVariant();
        QTest::addRow("SealHeld a boolean") << QStringLiteral("SealHeld") << QVariant(true);
    }

    // The seal the service holds for want of the file's word: the log's sentence, and nothing
    // once the file says what is sealed again.
    void sealHeldFromTheConfig()
    {
        // Goes from a certificate in force to a held seal and then to plain settings. The state
        // must follow the latest configuration each time and keep nothing from the one before.
        ServiceStatus status;
        ServiceConfig config;
        config.path = QStringLiteral("/etc/padx42/padx42.conf");
        config.data.sealCertificate = QStringLiteral("/etc/padx42/seal.pem");
        status.setConfig(config);
        QCOMPARE(status.state().sealHeld, QString());
        // The hold is made from the settings in force so far, so it still concerns the certificate
        // they named.
        config.data = heldSeal(config.data, SealHold::Empty, QStringLiteral("is empty"));
        status.setConfig(config);
        QCOMPARE(status.state().sealHeld, sealHoldText(config.data, config.path));
        QVERIFY(
            status.state().sealHeld.startsWith(QLatin1String("/etc/padx42/padx42.conf is empty")));
        // Settings without a hold clear the sentence again.
        config.data = DataSettings();
        status.setConfig(config);
        QCOMPARE(status.state().sealHeld, QString());
    }
    // Replaces or removes one property of a valid set, so a refusal can only come from that
    // property. The result must be no state at all, not one with a default filled in.
    void notAServiceState()
    {
        QFETCH(QString, property);
        QFETCH(QVariant, value);
        QVariantMap properties = serviceProperties(busyState());
        if (value.isValid())
            properties.insert(property, value);
        else
            properties.remove(property);
        QVERIFY(!serviceStateFromProperties(properties));
    }

    void changed_data()
    {
        QTest::addColumn<QVariantMap>("before");
        QTest::addColumn<QVariantMap>("after");
        QTest::addColumn<QVariantMap>("expected");
        const QVariantMap busy = serviceProperties(busyState());
        QTest::addRow("nothing changed") << busy << busy << QVariantMap();
        // Built up row by row: this map first differs from busy in PadOpen, and then in
        // AllowedOrigins as well.
        QVariantMap after = busy;
        after.insert(QStringLiteral("PadOpen"), false);
        QTest::addRow("one property") << busy << after
                                      << QVariantMap{{QStringLiteral("PadOpen"), false}};
        after.insert(QStringLiteral("AllowedOrigins"), QStringList());
        QTest::addRow("two, one of them a list")
            << busy << after
            << QVariantMap{{QStringLiteral("PadOpen"), false},
                           {QStringLiteral("AllowedOrigins"), QStringList()}};
        // With nothing known before, each property counts as changed, so the result is the
        // complete set.
        QTest::addRow("from nothing: every property") << QVariantMap() << busy << busy;
    }
    // The result carries the new values of the properties that differ and leaves out those that
    // stayed the same.
    void changed()
    {
        QFETCH(QVariantMap, before);
        QFETCH(QVariantMap, after);
        QFETCH(QVariantMap, expected);
        QCOMPARE(changedProperties(before, after), expected);
    }

    // Qt Test calls this after each test function and each data row, failed ones included, so no
    // daemon is carried into the next.
    void cleanup()
    {
        // The names have to be given up, because startBus() opens new connections under the same
        // two names and would otherwise get the old ones, tied to the stopped bus.
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("reader"));
        if (daemon.state() != QProcess::NotRunning) {
            daemon.kill();
            daemon.waitForFinished(5000);
        }
    }

    // A reader gets the service's state, its pid, and each change as PropertiesChanged with
    // only the properties that changed.
    void onTheBus()
    {
        startBus();
        // A failed check inside startBus() returns from that function only, so the caller has to
        // look at the outcome and stop here itself.
        if (QTest::currentTestFailed())
            return;
        // These are handles to the connections that startBus() opened under the same names.
        const QDBusConnection serviceBus(QStringLiteral("service"));
        QDBusConnection reader(QStringLiteral("reader"));
        // Nobody owns the service's name yet, so there is no state to be had. Nothing in this
        // thread has to answer, so a direct call will do.
        QVERIFY(!askRunningService(reader));

        // The configuration and the tray are set before publishing, so the first answer a reader
        // gets already includes them.
        ServiceStatus status;
        ServiceConfig config;
        config.path = QStringLiteral("/etc/padx42/padx42.conf");
        config.found = true;
        config.origins = originPolicyFromEntries({QStringLiteral("https://shop.example")});
        config.originsFrom = ServiceConfig::File;
        status.setConfig(config);
        status.setTray(TrayKind::XEmbed, true);
        QVERIFY(status.publish(serviceBus));

        std::optional<ServiceState> seen = offThread([&] { return askRunningService(reader); });
        QVERIFY(seen);
        // The service object lives in this test's own process, so the pid the reader learns must
        // be this one.
        QCOMPARE(seen->pid, qint64(::getpid()));
        QCOMPARE(seen->version, QStringLiteral(PADX42_VERSION));
        QCOMPARE(seen->trayKind, TrayKind::XEmbed);
        QCOMPARE(seen->configFile, config.path);
        QCOMPARE(seen->originPolicy, QStringLiteral("listed"));
        QCOMPARE(seen->originsFrom, QStringLiteral("file"));
        QCOMPARE(seen->allowedOrigins, QStringList{QStringLiteral("https://shop.example")});
        // Neither the pad nor a page was reported to the status object, so both must read as off.
        QCOMPARE(seen->padOpen, false);
        QCOMPARE(seen->pageProtocol, 0);

        // Subscribes through the standard Properties interface, since the service announces its
        // changes there and not with a signal of its own.
        Listener listener;
        QVERIFY(reader.connect(QLatin1String(servicebus::name), QLatin1String(servicebus::path),
                               QStringLiteral("org.freedesktop.DBus.Properties"),
                               QStringLiteral("PropertiesChanged"), &listener,
                               SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        QSignalSpy heard(&listener, &Listener::heard);
        // A round trip after the match rule: the bus has it before the first change.
        QVERIFY(offThread([&] { return askRunningService(reader); }));

        // A single call changes two properties, and both must arrive together in one signal.
        status.setActivePage(ActiveProtocol::Protocol2);
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 1, 5000);
        QCOMPARE(heard[0][0].toMap(), (QVariantMap{{QStringLiteral("PageActive"), true},
                                                   {QStringLiteral("PageProtocol"), 2}}));
        // The same value again says nothing: the next signal is the pad's.
        status.setActivePage(ActiveProtocol::Protocol2);
        // The second signal must carry PadOpen alone. Had the repeated protocol been announced,
        // that signal would be here in its place.
        status.setPadOpen(true);
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 2, 5000);
        QCOMPARE(heard[1][0].toMap(), (QVariantMap{{QStringLiteral("PadOpen"), true}}));
        // A protocol that does not exist counts as no page.
        status.setActivePage(ActiveProtocol(5));
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 3, 5000);
        QCOMPARE(heard[2][0].toMap(), (QVariantMap{{QStringLiteral("PageActive"), false},
                                                   {QStringLiteral("PageProtocol"), 0}}));
        // The kind and the shown flag both differ from what was set before publishing, and one
        // signal reports the two.
        status.setTray(TrayKind::StatusNotifierItem, false);
        QTRY_COMPARE_WITH_TIMEOUT(heard.size(), 4, 5000);
        QCOMPARE(heard[3][0].toMap(),
                 (QVariantMap{{QStringLiteral("TrayKind"), QStringLiteral("StatusNotifierItem")},
                              {QStringLiteral("TrayShown"), false}}));

        // Reading the whole state again must give the values that the signals announced.
        seen = offThread([&] { return askRunningService(reader); });
        QVERIFY(seen);
        QVERIFY(seen->padOpen);
        QCOMPARE(seen->trayKind, TrayKind::StatusNotifierItem);

        // One service per bus: a second one does not get the name, and the first keeps it.
        ServiceStatus second;
        QVERIFY(!offThread([&] { return second.publish(reader); }));
        // The owner must still be the unique name of the first service's connection, so the failed
        // attempt did not take the name away.
        QCOMPARE(reader.interface()->serviceOwner(QLatin1String(servicebus::name)).value(),
                 serviceBus.baseService());
    }

    // Nothing on the bus changes the service: no property can be set, no slot called, and the
    // interface offers no method.
    void readOnly_data()
    {
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QString>("error"); // the D-Bus name of the error it is answered with
        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const QString own = QLatin1String(servicebus::interface);
        const QString readOnly = QStringLiteral("org.freedesktop.DBus.Error.PropertyReadOnly");
        const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
        // The value offered is the boolean true for each of these, even where the property holds a
        // number, text or a list. The answer must still be that the property is read-only, not
        // that the type is wrong.
        for (const char *property :
             {"PadOpen", "PageProtocol", "PageActive", "TrayKind", "AllowedOrigins", "ConfigFile"})
            QTest::addRow("Set %s", property)
                << properties << QStringLiteral("Set")
                << QVariantList{own, QLatin1String(property),
                                QVariant::fromValue(QDBusVariant(QVariant(true)))}
                << readOnly;
        // A value of the right type is refused just the same.
        QTest::addRow("Set of a list")
            << properties << QStringLiteral("Set")
            << QVariantList{own, QStringLiteral("AllowedOrigins"),
                            QVariant::fromValue(QDBusVariant(QStringList{QStringLiteral("*")}))}
            << readOnly;
        // These are ordinary member functions within the program. Called over the bus, they must
        // be unknown, as must the ones QObject brings along.
        QTest::addRow("the slot setPadOpen")
            << own << QStringLiteral("setPadOpen") << QVariantList{true} << unknownMethod;
        QTest::addRow("the slot setActivePage")
            << own << QStringLiteral("setActivePage") << QVariantList{2} << unknownMethod;
        QTest::addRow("the slot setTray")
            << own << QStringLiteral("setTray") << QVariantList() << unknownMethod;
        QTest::addRow("QObject's deleteLater")
            << own << QStringLiteral("deleteLater") << QVariantList() << unknownMethod;
        // Set answers read-only even for a name that is not among the service's properties,
        // whereas Get further down calls that same name unknown.
        QTest::addRow("Set of QObject's objectName")
            << properties << QStringLiteral("Set")
            << QVariantList{own, QStringLiteral("objectName"),
                            QVariant::fromValue(QDBusVariant(QStringLiteral("x")))}
            << readOnly;
        // PadOpen exists, but under the service's own interface. Asked for under another one, the
        // interface is what the error must name.
        QTest::addRow("Get through another interface's name")
            << properties << QStringLiteral("Get")
            << QVariantList{properties, QStringLiteral("PadOpen")}
            << QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
        QTest::addRow("QObject's objectName")
            << properties << QStringLiteral("Get")
            << QVariantList{own, QStringLiteral("objectName")}
            << QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
    }
    // Makes one call as a reader would, expects the given error and an unchanged state, and then
    // checks what the object says about itself through introspection.
    void readOnly()
    {
        QFETCH(QString, interface);
        QFETCH(QString, method);
        QFETCH(QVariantList, arguments);
        QFETCH(QString, error);
        startBus();
        if (QTest::currentTestFailed())
            return;
        ServiceStatus status;
        QVERIFY(status.publish(QDBusConnection(QStringLiteral("service"))));
        // Taken before the call, to be compared with the state after it.
        const ServiceState before = status.state();
        QDBusConnection reader(QStringLiteral("reader"));
        QDBusMessage call = QDBusMessage::createMethodCall(
            QLatin1String(servicebus::name), QLatin1String(servicebus::path), interface, method);
        call.setArguments(arguments);
        // The reader's call blocks for up to 5 seconds, while the answer has to come from this
        // thread, hence offThread().
        const QDBusMessage reply = offThread([&] { return reader.call(call, QDBus::Block, 5000); });
        QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
        QCOMPARE(reply.errorName(), error);
        // Let anything queued run: the object stays as it was.
        QCoreApplication::processEvents();
        QVERIFY(status.state() == before);

        const QDBusMessage introspect = offThread([&] {
            return reader.call(
                QDBusMessage::createMethodCall(QLatin1String(servicebus::name),
                                               QLatin1String(servicebus::path),
                                               QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                               QStringLiteral("Introspect")),
                QDBus::Block, 5000);
        });
        QCOMPARE(introspect.type(), QDBusMessage::ReplyMessage);
        const QString xml = introspect.arguments().value(0).toString();
        // Takes what follows the opening tag of the service's interface and stops at the first
        // closing tag, so the counts below leave out the standard interfaces.
        const QString own = xml.section(QStringLiteral("<interface name=\"org.padx42.Service\">"), 1)
                                .section(QStringLiteral("</interface>"), 0, 0);
        // There are 13 properties and 13 of them have read access, so none is offered as writable.
        // The number has to match the list in properties().
        QCOMPARE(own.count(QLatin1String("<property ")), 13);
        QCOMPARE(own.count(QLatin1String("access=\"read\"")), 13);
        QVERIFY2(!own.contains(QLatin1String("<method")), qPrintable(own));
        // The interface declares no signal of its own, because PropertiesChanged belongs to the
        // standard Properties interface.
        QVERIFY2(!own.contains(QLatin1String("<signal")), qPrintable(own));
        // The whole document well formed, with the standard interfaces the node answers besides,
        // as bus tools read them.
        QXmlStreamReader document(xml);
        // Collects the names of interfaces, methods and signals in document order. Nodes,
        // arguments and properties are passed over, as the properties were counted above.
        QStringList named;
        while (!document.atEnd())
            if (document.readNext() == QXmlStreamReader::StartElement &&
                document.name() != QLatin1String("node") &&
                document.name() != QLatin1String("arg") &&
                document.name() != QLatin1String("property"))
                named << document.attributes().value(QLatin1String("name")).toString();
        // Reading also stops at the first mistake in the XML, so the end of the loop alone does
        // not show that the document was complete.
        QVERIFY2(!document.hasError(), qPrintable(document.errorString()));
        QCOMPARE(named, (QStringList{"org.padx42.Service", "org.freedesktop.DBus.Properties", "Get",
                                     "GetAll", "PropertiesChanged",
                                     "org.freedesktop.DBus.Introspectable", "Introspect"}));
    }

private:
    // A bus of the test's own, on a socket of its own each time, and two connections to it:
    // the service's, and a reader's as --check has it.
    void startBus()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            QSKIP("dbus-daemon is not installed (scripts/setup installs it)");
        QVERIFY(dir.isValid());
        // Each start gets a new path, bus1, bus2 and so on. A socket left behind by a stopped
        // daemon thus cannot pass for the new one in the wait below.
        const QString socket = QStringLiteral("%1/bus%2").arg(dir.path()).arg(++buses);
        // With --nofork the daemon stays the direct child of this QProcess, so that cleanup() can
        // stop it.
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--nopidfile"), QStringLiteral("--address=unix:path=") + socket});
        QVERIFY(daemon.waitForStarted(5000));
        // waitForStarted() only tells that the process runs. The socket appears a little later,
        // and connecting before that would fail.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket), 5000);
        const QString address = QStringLiteral("unix:path=") + socket;
        // Two separate connections, so that the reader has its own unique name on the bus and
        // reaches the service as another program would.
        QVERIFY(QDBusConnection::connectToBus(address, QStringLiteral("service")).isConnected());
        QVERIFY(QDBusConnection::connectToBus(address, QStringLiteral("reader")).isConnected());
    }

    // Holds the sockets of all starts and is removed with the test object. Declared before the
    // daemon, it is destroyed after it.
    QTemporaryDir dir;
    QProcess daemon;
    // Counts the starts over the whole run and is never reset, which keeps the socket paths
    // distinct.
    int buses = 0;
};

// Runs without a display, yet with the event loop that D-Bus and the child process need.
QTEST_GUILESS_MAIN(TestServiceStatus)
#include "tst_servicestatus.moc"
