/*
 * Checks how a DeskCheck, the collected findings on pad, port, tray, session, configuration and
 * browser policies, becomes problems, warnings, a text report and a JSON report. The rows fill in
 * the findings by hand, often by spoiling one part of goodDesk(), and the same desk then goes
 * through deskProblems, deskWarnings, deskCheckText and deskCheckJson, so that the reports are
 * held to the verdict. The data slots keep changing one DeskCheck from row to row, which makes the
 * order of their statements matter. Socket tables are parsed from literal text, and policy files
 * are written under a temporary folder.
 */
#include "app/commandline.h"
#include "app/deskcheck.h"
#include "tests/app/deskfixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// Lets a whole DeskCheck be the type of a test column. The declaration needs the complete type,
// has to stand outside any namespace, and must come before the first addColumn or QFETCH that uses
// it.
Q_DECLARE_METATYPE(DeskCheck)
Q_DECLARE_METATYPE(GnomeTrayFacts)

namespace {
// JSON written with single quotes, which need no escaping here.
QByteArray json(const char *text)
{
    // Every single quote is turned, so a text passed here cannot hold an apostrophe of its own:
    // {'a': 1} becomes {"a": 1}.
    return QByteArray(text).replace('\'', '"');
}

// The user name is made from the uid, so 1234 gives user1234, and the address is loopback until a
// row sets another. A pid of -1 with an empty program stands for a process whose details the
// checking user cannot see.
PortHolder holder(qint64 pid, const QString &program, uint uid)
{
    PortHolder h;
    h.pid = pid;
    h.program = program;
    h.uid = uid;
    h.user = QStringLiteral("user%1").arg(uid);
    h.address = QStringLiteral("127.0.0.1");
    return h;
}
} // namespace

// The check's verdict and reports over hand-made findings, and the reading of /proc/net/tcp:
// no bus, no display, no /proc of a real holder.
class TestDeskCheck : public QObject
{
    Q_OBJECT

private slots:
    // addRow copies the desk as it is at that moment, so d can be changed again for the next row.
    // A row that does not start with d = goodDesk() inherits all changes since the last reset;
    // moving or deleting a row can therefore change what the ones after it test.
    void verdict_data()
    {
        QTest::addColumn<DeskCheck>("desk");
        QTest::addColumn<QStringList>("problems"); // a phrase of each problem, in order
        QTest::addColumn<QStringList>("warnings"); // likewise of each warning

        QTest::addRow("everything in place: signing works")
            << goodDesk() << QStringList() << QStringList();
        DeskCheck d = goodDesk();
        d.pad = PadFinding();
        QTest::addRow("no pad") << d << QStringList{QStringLiteral("no pad with the ids f042:0042")}
                                << QStringList();
        d = goodDesk();
        // The device is attached and only interface 0 is there, so the message differs from that
        // of a missing pad and lists what was found. The path is cleared as well because it is the
        // path of interface 1.
        d.pad.hidInterfaces = {0};
        d.pad.hidPath.clear();
        QTest::addRow("a device with the ids but no HID interface 1")
            << d << QStringList{QStringLiteral("has no HID interface 1 (HID interfaces: 0)")}
            << QStringList();
        d = goodDesk();
        d.pad.canOpen = false;
        d.pad.openError = QStringLiteral("LIBUSB_ERROR_ACCESS");
        QTest::addRow("the user may not open it, the udev rule is there")
            << d << QStringList{QStringLiteral("may not open the pad: LIBUSB_ERROR_ACCESS")}
            << QStringList();
        // The pad is still closed to the user from the row above. The missing rule adds no problem
        // of its own: one is expected in both rows, and no more than its fix can differ.
        d.udevRule = FileFinding();
        QTest::addRow("the user may not open it, no udev rule")
            << d << QStringList{QStringLiteral("may not open the pad")} << QStringList();
        d = goodDesk();
        d.port.state = PortFinding::HeldByOther;
        // The holder has the uid of whoever runs the test, so this is the user's own process and
        // still a problem: what counts is that the program is not the service.
        d.port.holders = {holder(4242, QStringLiteral("python3"), ::getuid())};
        QTest::addRow("port held by another program")
            << d << QStringList{QStringLiteral("port 12349 is held by python3 (pid 4242")}
            << QStringList();
        // The state is still HeldByOther. With no pid or program to show, the message falls back
        // on the owner's name, which the helper makes from 1234.
        d.port.holders = {holder(-1, QString(), 1234)};
        QTest::addRow("port held by another user's process")
            << d << QStringList{QStringLiteral("a process of user user1234 (not visible to you)")}
            << QStringList();
        d = goodDesk();
        d.port.state = PortFinding::HeldByOwnService;
        d.port.holders = {holder(77, QStringLiteral("padx42"), ::getuid())};
        QTest::addRow("port held by this user's padx42: it serves the pages")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.tray.icon = TrayKind::StatusNotifierItem;
        QTest::addRow("a StatusNotifier host: signing works")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.tray.icon = TrayKind::None;
        QTest::addRow("no tray on the display: a warning, signing works")
            << d << QStringList() << QStringList{QStringLiteral("no system tray on xcb :0")};
        // The fields are platform, display, icon kind, whether the icon is shown, and the missing
        // plugins. The shown flag is true here although there is no icon, so the warning has to
        // come from the kind and not from the flag.
        d.tray = {QStringLiteral("wayland"), QStringLiteral("wayland-1"), TrayKind::None, true, {}};
        QTest::addRow("no tray on Wayland: a warning, signing works")
            << d << QStringList()
            << QStringList{QStringLiteral("no system tray on wayland wayland-1")};
        // A default TrayFinding has no platform at all. That is a problem, where a known platform
        // without a tray, as just above, is only a warning.
        d.tray = TrayFinding();
        QTest::addRow("no display at all: the service cannot start")
            << d << QStringList{QStringLiteral("no display")} << QStringList();
        // The tray finding is still the empty one. A port held by the user's own service is proof
        // that the service started, so the check's own lack of a display no longer counts.
        d.port.state = PortFinding::HeldByOwnService;
        d.port.holders = {holder(77, QStringLiteral("padx42"), ::getuid())};
        QTest::addRow("no display for the check, this user's padx42 holds the port: it runs")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.tray = TrayFinding();
        // The port is left as goodDesk() has it, free, so here the answer on the bus alone is
        // enough to drop the missing display from the problems.
        d.service = ServiceState();
        d.service->platform = QStringLiteral("wayland");
        QTest::addRow("no display for the check, the service answered on the bus: it runs")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.tray = {
            QStringLiteral("xcb"), QStringLiteral(":0"), TrayKind::StatusNotifierItem, false, {}};
        QTest::addRow("an item that no panel shows (a watcher without a host): a warning")
            << d << QStringList()
            << QStringList{QStringLiteral("StatusNotifierItem, but no panel shows it")};
        // The shown flag is still false from the row above. Changing only the kind changes the
        // wording: an XEmbed icon is explained by the X tray of its display, an item by the panel.
        d.tray.icon = TrayKind::XEmbed;
        QTest::addRow("an XEmbed icon whose tray has gone: a warning")
            << d << QStringList() << QStringList{QStringLiteral("the X tray of :0 has gone")};
        d = goodDesk();
        d.tray = {QStringLiteral("wayland"), QStringLiteral("wayland-0"), TrayKind::None, true, {}};
        // The state of the GNOME extension must not add a second warning to the one about the
        // tray, since the size of the list is compared too.
        d.gnomeTray = {GnomeTrayFinding::Off,
                       QStringLiteral("enabled-extensions does not list it")};
        QTest::addRow("GNOME with the extension off: the no-tray warning")
            << d << QStringList() << QStringList{QStringLiteral("no system tray on wayland")};
        d.tray.icon = TrayKind::StatusNotifierItem;
        d.gnomeTray = {GnomeTrayFinding::On, {}};
        QTest::addRow("GNOME with the extension on: an item, nothing to say")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.session = {SessionFinding::Active, QStringLiteral("3"), QStringLiteral("seat0"), {}};
        QTest::addRow("this session in front") << d << QStringList() << QStringList();
        // Only the state changes; the id 3 and the seat seat0 from the row above have to turn up
        // in the message.
        d.session.state = SessionFinding::Inactive;
        QTest::addRow("another session in front")
            << d << QStringList{QStringLiteral("this session (3) is not the active one of seat0")}
            << QStringList();
        // A process that belongs to no session is not the same as one whose session is in the
        // background: the lookup's error text is kept in the finding, but no problem comes of it.
        d.session = {SessionFinding::NoSession, {}, {}, QStringLiteral("NoSessionForPID")};
        QTest::addRow("no session of this process: as without logind")
            << d << QStringList() << QStringList();
        d = goodDesk();
        d.config.path = QStringLiteral("/etc/padx42/padx42.conf");
        d.config.problems =
            QStringList{QStringLiteral("\"shop.example\" in allowed-origins is not an origin")};
        QTest::addRow("a mistake in the file")
            << d
            << QStringList{QStringLiteral("\"shop.example\" in allowed-origins is not an origin")}
            << QStringList();
        d = goodDesk();
        d.config.path = QStringLiteral("/etc/padx42/padx42.conf");
        // Each entry is a path, whether the file is installed, and whether it agrees with the
        // configuration. No origins are listed here, so no policy is wanted: the missing file
        // agrees and the installed one does not.
        d.browserPolicies = {
            {QStringLiteral("/etc/chromium/policies/managed/padx42.json"), true, false},
            {QStringLiteral("/etc/opt/chrome/policies/managed/padx42.json"), false, true}};
        QTest::addRow("a browser policy the file does not call for")
            << d
            << QStringList{QStringLiteral("the browser policies do not say what "
                                          "/etc/padx42/padx42.conf allows: "
                                          "/etc/chromium/policies/managed/padx42.json should not "
                                          "be there")}
            << QStringList();
        // With an origin listed a policy is wanted, and the same agrees = false now reads
        // differently: the installed file "lets other origins through", the absent one "is
        // missing". Both files share one problem, their parts joined by a semicolon.
        d.config.origins = originPolicyFromEntries({QStringLiteral("https://shop.example")});
        d.browserPolicies[1].agrees = false;
        QTest::addRow("browser policies out of date and missing")
            << d
            << QStringList{QStringLiteral("padx42.json lets other origins through; "
                                          "/etc/opt/chrome/policies/managed/padx42.json is "
                                          "missing")}
            << QStringList();
        // Problems are matched by position, so this row also fixes their order: pad, port,
        // display.
        d = goodDesk();
        d.pad = PadFinding();
        d.tray = TrayFinding();
        d.port.state = PortFinding::HeldByOther;
        d.port.holders = {holder(1, QStringLiteral("nc"), 0)};
        QTest::addRow("several at once, each named")
            << d
            << QStringList{QStringLiteral("no pad"), QStringLiteral("held by nc"),
                           QStringLiteral("no display")}
            << QStringList();
        // A platform without an icon takes the place of no platform, so the third problem goes and
        // a warning appears, while pad and port stay as they were.
        d.tray = {QStringLiteral("xcb"), QStringLiteral(":0"), TrayKind::None, true, {}};
        QTest::addRow("problems and the tray warning together")
            << d << QStringList{QStringLiteral("no pad"), QStringLiteral("held by nc")}
            << QStringList{QStringLiteral("no system tray")};
    }
    void verdict()
    {
        QFETCH(DeskCheck, desk);
        QFETCH(QStringList, problems);
        QFETCH(QStringList, warnings);
        // Problems and warnings are both lists of DeskProblem and take the same checks. QCOMPARE
        // leaves the slot when the sizes differ, which is what keeps expected[i] in range below.
        for (const auto &[found, expected] :
             {std::pair(deskProblems(desk), problems), std::pair(deskWarnings(desk), warnings)}) {
            QCOMPARE(found.size(), expected.size());
            for (int i = 0; i < found.size(); ++i) {
                QVERIFY2(found[i].what.contains(expected[i]), qPrintable(found[i].what));
                // A finding without advice fails, and that goes for warnings as well as problems.
                QVERIFY(!found[i].fix.isEmpty());
            }
        }

        const QString text = deskCheckText(desk);
        // Only problems decide the result line. A desk with nothing but warnings still has to read
        // "signing can work".
        QVERIFY(text.contains(problems.isEmpty()
                                  ? QLatin1String("result: signing can work on this desk")
                                  : QLatin1String("result: signing cannot work on this desk")));
        // Counting the lead-ins shows that the text has one line for each finding, neither
        // dropping nor repeating any; the indentation is part of what is counted.
        QCOMPARE(text.count(QLatin1String("  problem: ")), problems.size());
        QCOMPARE(text.count(QLatin1String("  warning: ")), warnings.size());

        QJsonParseError error;
        const QJsonObject json = QJsonDocument::fromJson(deskCheckJson(desk), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        // toBool() gives false for a key that is absent, so it is the rows without problems that
        // prove canSign is really written.
        QCOMPARE(json.value(QLatin1String("canSign")).toBool(), problems.isEmpty());
        QCOMPARE(json.value(QLatin1String("problems")).toArray().size(), problems.size());
        QCOMPARE(json.value(QLatin1String("session"))
                     .toObject()
                     .value(QLatin1String("state"))
                     .toString(),
                 sessionStateName(desk.session.state));
        QCOMPARE(json.value(QLatin1String("warnings")).toArray().size(), warnings.size());
        const QJsonObject tray = json.value(QLatin1String("tray")).toObject();
        QCOMPARE(tray.value(QLatin1String("icon")).toString(), trayKindName(desk.tray.icon));
        // Availability follows the icon's kind and not the shown flag: the XEmbed icon whose tray
        // has gone is expected as available, with a warning beside it.
        QCOMPARE(tray.value(QLatin1String("available")).toBool(), desk.tray.icon != TrayKind::None);
        QCOMPARE(tray.value(QLatin1String("platform")).toString(), desk.tray.platform);
        // interface1 is derived from the list of interfaces: {0} gives false, while a list holding
        // 1 gives true.
        QCOMPARE(
            json.value(QLatin1String("pad")).toObject().value(QLatin1String("interface1")).toBool(),
            desk.pad.hidInterfaces.contains(1));
    }

    // A fix names a program outside the package only where the desk has it.
    void fixesNameOnlyTheDesksTools_data()
    {
        QTest::addColumn<DeskCheck>("desk");
        QTest::addColumn<QString>("named");   // in the fix
        QTest::addColumn<QString>("unnamed"); // nowhere in it

        DeskCheck d = goodDesk();
        d.pad = PadFinding();
        // The tools are held as full paths, and the fix quotes the path as found, so the command
        // can be pasted as it stands.
        d.tools = QStringList{QStringLiteral("/usr/bin/lsusb")};
        QTest::addRow("no pad, lsusb there: it lists the pad")
            << d << QStringLiteral("/usr/bin/lsusb -d f042:0042 lists it") << QString();
        d.tools.clear();
        QTest::addRow("no pad, no lsusb: the bus's own files hold the ids")
            << d
            << QStringLiteral("/sys/bus/usb/devices/*/idVendor and idProduct hold its ids, "
                              "f042:0042,")
            << QStringLiteral("lsusb");
        d = goodDesk();
        d.pad.canOpen = false;
        d.tools = QStringList{QStringLiteral("/usr/bin/getfacl")};
        // The node's path follows from the pad's place on the bus, each number padded to three
        // digits: bus 1, address 7 gives /dev/bus/usb/001/007.
        QTest::addRow("the pad closed to this user, getfacl there: it shows who may")
            << d << QStringLiteral("; /usr/bin/getfacl /dev/bus/usb/001/007 shows who may open it")
            << QString();
        d.tools.clear();
        QTest::addRow("the pad closed to this user, no getfacl")
            << d << QStringLiteral("then unplug and plug the pad in") << QStringLiteral("getfacl");
    }
    void fixesNameOnlyTheDesksTools()
    {
        QFETCH(DeskCheck, desk);
        QFETCH(QString, named);
        QFETCH(QString, unnamed);
        const QVector<DeskProblem> problems = deskProblems(desk);
        // Each row spoils one thing only. A second problem would make it unclear whose fix is read
        // through problems[0] below.
        QCOMPARE(problems.size(), 1);
        QVERIFY2(problems[0].fix.contains(named), qPrintable(problems[0].fix));
        // Every string contains the empty one, so a row that forbids nothing has to skip this
        // check or it would fail. The whole report is searched, not just the fix, so the tool may
        // not be named elsewhere either.
        if (!unnamed.isEmpty())
            QVERIFY2(!deskCheckText(desk).contains(unnamed), qPrintable(problems[0].fix));
    }

    // Where the verdict rows ask for a phrase, this looks at the labelled lines and at the JSON
    // values of one fully configured desk: one policy file that agrees and one that is absent
    // although an origin is listed.
    void reportsNameEveryFact()
    {
        DeskCheck d = goodDesk();
        d.config.path = QStringLiteral("/etc/padx42/padx42.conf");
        d.config.found = true;
        d.config.origins = originPolicyFromEntries({QStringLiteral("https://shop.example")});
        d.config.originsFrom = ServiceConfig::File;
        d.browserPolicies = {
            {QStringLiteral("/etc/chromium/policies/managed/padx42.json"), true, true},
            {QStringLiteral("/etc/opt/chrome/policies/managed/padx42.json"), false, false}};
        const QString text = deskCheckText(d);
        // The blanks after a label are part of the expected text, so changing the width of the
        // label column breaks these. The plain C strings can double as the failure message, which
        // QVERIFY2 takes as a const char *.
        for (const char *fact :
             {"0.1.0", "vendor 0xf042, product 0x0042", "interface 1: 1-4:1.1",
              "/usr/lib/udev/rules.d/70-padx42.rules", "port 12349:        free",
              "config file:       /etc/padx42/padx42.conf",
              "allowed origins:   https://shop.example (from the file)",
              "/etc/chromium/policies/managed/padx42.json, not what the file says", "the journal"})
            QVERIFY2(text.contains(QLatin1String(fact)), fact);
        // Not installed: not on the line of those installed, but named as missing.
        const QString policyLine =
            text.section(QLatin1String("browser policies:"), 1).section(QLatin1Char('\n'), 0, 0);
        // policyLine runs from behind the label to the end of that line, so the same path in a
        // problem elsewhere in the report does not count against it.
        QVERIFY2(!policyLine.contains(QLatin1String("/etc/opt/chrome")), qPrintable(policyLine));
        QVERIFY(text.contains(QLatin1String("/etc/opt/chrome/policies/managed/padx42.json is "
                                            "missing")));
        const QJsonObject json = QJsonDocument::fromJson(deskCheckJson(d)).object();
        QCOMPARE(json.value(QLatin1String("vendorId")).toString(), QStringLiteral("0xf042"));
        QCOMPARE(json.value(QLatin1String("allowedOrigins")).toArray().first().toString(),
                 QStringLiteral("https://shop.example"));
        const QJsonArray policies = json.value(QLatin1String("browserPolicies")).toArray();
        // Has to come before policies[1] is read; the entries keep the order in which the desk
        // lists them.
        QCOMPARE(policies.size(), 2);
        QCOMPARE(policies[1].toObject().value(QLatin1String("installed")).toBool(), false);
        QCOMPARE(policies[1].toObject().value(QLatin1String("agrees")).toBool(), false);
        QCOMPARE(json.value(QLatin1String("originPolicy")).toString(), QStringLiteral("listed"));
        QCOMPARE(json.value(QLatin1String("originsFrom")).toString(), QStringLiteral("file"));
        QCOMPARE(json.value(QLatin1String("config")).toObject().value(QLatin1String("path")),
                 QJsonValue(QStringLiteral("/etc/padx42/padx42.conf")));
    }

    void browserPolicyJson_data()
    {
        QTest::addColumn<QStringList>("origins"); // as the file lists them
        QTest::addColumn<bool>("policies");       // browser-policies
        QTest::addColumn<QByteArray>("json");
        // The bytes are compared exactly: two blanks of indentation for each level and a newline
        // at the end.
        QTest::addRow("one origin")
            << QStringList{"https://shop.example"} << true
            << QByteArray("{\n  \"LocalNetworkAccessAllowedForUrls\": [\n    "
                          "\"https://shop.example\"\n  ]\n}\n");
        QTest::addRow("two, normalised, the mistake left out")
            << QStringList{"HTTPS://Shop.example:443", "shop.example", "https://b.example:8443"}
            << true
            << QByteArray("{\n  \"LocalNetworkAccessAllowedForUrls\": [\n    "
                          "\"https://shop.example\",\n    \"https://b.example:8443\"\n  ]\n}\n");
        // An empty result means that no policy file is wanted. writeBrowserPolicies and
        // inspectBrowserPolicies read an empty QByteArray the same way: the one removes the files,
        // the other agrees when there are none.
        QTest::addRow("no list: none (this machine's pages are not asked about)")
            << QStringList() << true << QByteArray();
        QTest::addRow("*: none (it would open every service here to every site)")
            << QStringList{"*"} << true << QByteArray();
        // The file has an entry, but none that is valid, so the outcome is no policy rather than
        // one with an empty list.
        QTest::addRow("only mistakes: none") << QStringList{"shop.example"} << true << QByteArray();
        QTest::addRow("browser-policies=false: none")
            << QStringList{"https://shop.example"} << false << QByteArray();
    }
    void browserPolicyJson()
    {
        QFETCH(QStringList, origins);
        QFETCH(bool, policies);
        QFETCH(QByteArray, json);
        ServiceConfig config;
        config.origins = originPolicyFromEntries(origins);
        config.browserPolicies = policies;
        // The leading :: is needed, since inside this class the plain name means the test slot,
        // which hides the free function.
        QCOMPARE(::browserPolicyJson(config), json);
    }

    // One pass through the life of the files in a temporary folder: absent, written, replaced,
    // removed, and then a write that fails for one path of two. Each step starts from what the one
    // before it left on the disk.
    void browserPoliciesWrittenReplacedAndRemoved()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        // Folders that are not there yet, as on a desk without Chrome or Edge.
        const QStringList paths{root.filePath(QStringLiteral("chromium/managed/padx42.json")),
                                root.filePath(QStringLiteral("opt/edge/managed/padx42.json"))};
        // Any two different contents will do. These are not even valid JSON, as the functions
        // compare and write the bytes without parsing them.
        const QByteArray first = "{\"first\"}\n", second = "{\"second\"}\n";
        auto agreeing = [&](const QByteArray &wanted) {
            QVector<bool> got;
            for (const PolicyFile &f : inspectBrowserPolicies(wanted, paths))
                got << f.agrees;
            return got;
        };
        // A missing file disagrees when there is something to install and agrees when nothing is
        // wanted.
        QCOMPARE(agreeing(first), (QVector<bool>{false, false}));
        QCOMPARE(agreeing(QByteArray()), (QVector<bool>{true, true}));

        // The call returns the mask in force before, kept in a local that hides the function's
        // name; hence the :: when it is put back. That happens before the next QCOMPARE, because a
        // failing one leaves the slot and the later tests would run with mask 077.
        const mode_t umask = ::umask(077); // a strict umask must not hide them from browsers
        const QStringList failures = writeBrowserPolicies(first, paths);
        ::umask(umask);
        QCOMPARE(failures, QStringList());
        for (const QString &path : paths) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), first);
            struct stat st;
            QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
            // Masking with 07777 drops the file type and keeps the permission bits. Under mask 077
            // a file created with 0666 would end up as 0600, so 0644 is reached only if the mode
            // is set apart from creation.
            QCOMPARE(st.st_mode & 07777, mode_t(0644));
            // The folder matters as much as the file: mask 077 would turn 0777 into 0700, and
            // without search permission on it other users could not reach a readable file inside.
            QCOMPARE(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0755));
        }
        QCOMPARE(agreeing(first), (QVector<bool>{true, true}));
        QCOMPARE(agreeing(second), (QVector<bool>{false, false}));
        // An installed file counts as wrong once no policy is wanted, whatever it contains.
        QCOMPARE(agreeing(QByteArray()), (QVector<bool>{false, false}));

        // Another list, by a whole new file renamed into place.
        auto inode = [](const QString &path) {
            // 0 stands for a file that could not be looked up.
            struct stat st;
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const ino_t before = inode(paths[0]);
        QCOMPARE(writeBrowserPolicies(second, paths), QStringList());
        QCOMPARE(agreeing(second), (QVector<bool>{true, true}));
        // Writing into the old file would keep its inode. With a rename the old and the new file
        // exist side by side for a moment, so their numbers must differ, and a reader finds either
        // the old list or the new one, never half of one.
        QVERIFY(inode(paths[0]) != before);

        // Nothing wanted removes the files, and a removal that succeeds reports no failure.
        QCOMPARE(writeBrowserPolicies(QByteArray(), paths), QStringList());
        QVERIFY(!QFileInfo::exists(paths[0]) && !QFileInfo::exists(paths[1]));
        QCOMPARE(agreeing(QByteArray()), (QVector<bool>{true, true}));

        // A folder that cannot be made is reported, and the other file is still written.
        QFile blocker(root.filePath(QStringLiteral("blocked")));
        // A plain file now has the name that a folder would need, so making the folder fails even
        // for root, whom a mere lack of permission would not stop.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        const QStringList mixed{root.filePath(QStringLiteral("blocked/managed/padx42.json")),
                                paths[0]};
        // The path that fails comes first, so the second file exists only if the loop goes on
        // after a failure. paths[0] was removed above and cannot be a leftover.
        const QStringList failed = writeBrowserPolicies(first, mixed);
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed[0].contains(mixed[0]), qPrintable(failed[0]));
        QVERIFY(QFileInfo::exists(paths[0]));
    }

    void jsonReport_data()
    {
        QTest::addColumn<DeskCheck>("desk");
        QTest::addColumn<QByteArray>("expected"); // all but the problems
        DeskCheck d = goodDesk();
        d.pad.canOpen = false;
        d.pad.openError = QStringLiteral("LIBUSB_ERROR_ACCESS");
        d.pad.deviceNodeExists = true;
        d.pad.deviceNodeMode = QStringLiteral("crw-rw-r-- root root");
        d.port.state = PortFinding::HeldByOther;
        d.port.holders = {holder(4242, QStringLiteral("python3"), 1000)};
        // The helper sets loopback; another address here shows that the report takes it from the
        // finding.
        d.port.holders[0].address = QStringLiteral("::");
        d.config.path = QStringLiteral("/etc/padx42/padx42.conf");
        d.config.found = true;
        d.config.problems = QStringList{QStringLiteral("line 3: no such key")};
        // The entries are split: the first goes to allowedOrigins, and the second, having no
        // scheme, to invalidOrigins exactly as it was written.
        d.config.origins = originPolicyFromEntries(
            {QStringLiteral("https://shop.example"), QStringLiteral("shop.example")});
        d.config.originsFrom = ServiceConfig::File;
        d.browserPolicies = {
            {QStringLiteral("/etc/chromium/policies/managed/padx42.json"), true, true},
            {QStringLiteral("/etc/opt/chrome/policies/managed/padx42.json"), false, false}};
        d.session = {SessionFinding::Inactive, QStringLiteral("3"), QStringLiteral("seat0"), {}};
        QTest::addRow("every finding")
            << d
            << json("{"
                    "'version': '0.1.0', 'vendorId': '0xf042', 'productId': '0x0042',"
                    "'pad': {'attached': true, 'hidInterfaces': [0, 1], 'interface1': true,"
                    "'canOpen': false, 'bus': 1, 'address': 7, 'hidPath': '1-4:1.1',"
                    "'openError': 'LIBUSB_ERROR_ACCESS', 'deviceNode': '/dev/bus/usb/001/007',"
                    "'deviceNodeExists': true, 'deviceNodeMode': 'crw-rw-r-- root root'},"
                    "'udevRule': '/usr/lib/udev/rules.d/70-padx42.rules',"
                    "'port': {'number': 12349, 'state': 'other',"
                    "'holders': [{'pid': 4242, 'program': 'python3', 'uid': 1000,"
                    "'user': 'user1000', 'address': '::'}]},"
                    "'tray': {'available': true, 'platform': 'xcb', 'display': ':0', 'icon': "
                    "'XEmbed', 'shown': true, 'notInstalled': []},"
                    "'gnomeTray': {'state': 'not-gnome', 'detail': '',"
                    "'extension': 'ubuntu-appindicators@ubuntu.com'},"
                    "'source': 'inspection', 'service': null,"
                    "'config': {'path': '/etc/padx42/padx42.conf', 'found': true,"
                    "'readable': true, 'problems': ['line 3: no such key']},"
                    "'originPolicy': 'listed', 'originsFrom': 'file',"
                    "'allowedOrigins': ['https://shop.example'],"
                    "'invalidOrigins': ['shop.example'],"
                    "'browserPolicies': [{'path': '/etc/chromium/policies/managed/padx42.json',"
                    "'installed': true, 'agrees': true},"
                    "{'path': '/etc/opt/chrome/policies/managed/padx42.json', 'installed': false,"
                    "'agrees': false}],"
                    "'log': 'the journal',"
                    "'session': {'state': 'inactive', 'id': '3', 'seat': 'seat0'},"
                    "'penData': {'sealed': false, 'liveInk': true, 'heldByService': null},"
                    "'warnings': [], 'canSign': false}");
        // A default desk shows what the report says when nothing was found. Only the version, the
        // ids and the port number are set, and the ids come out as four hex digits, 0x0042 and not
        // 0x42.
        d = DeskCheck();
        d.version = QStringLiteral("0.1.0");
        d.vendorId = 0xf042;
        d.productId = 0x0042;
        d.port.port = 12349;
        // The pad object shrinks to four keys when no pad is attached: bus, address, paths, node
        // and error are absent rather than empty. At the top level the keys stay, with null for
        // the missing udev rule and service.
        QTest::addRow("a bare desk")
            << d
            << json("{"
                    "'version': '0.1.0', 'vendorId': '0xf042', 'productId': '0x0042',"
                    "'pad': {'attached': false, 'hidInterfaces': [], 'interface1': false,"
                    "'canOpen': false},"
                    "'udevRule': null,"
                    "'port': {'number': 12349, 'state': 'free', 'holders': []},"
                    "'tray': {'available': false, 'platform': '', 'display': '', 'icon': 'none',"
                    "'shown': false, 'notInstalled': []},"
                    "'gnomeTray': {'state': 'not-gnome', 'detail': '',"
                    "'extension': 'ubuntu-appindicators@ubuntu.com'},"
                    "'source': 'inspection', 'service': null,"
                    "'config': {'path': '', 'found': false, 'readable': true, 'problems': []},"
                    "'originPolicy': 'this-machine', 'originsFrom': 'build',"
                    "'allowedOrigins': [], 'invalidOrigins': [], 'browserPolicies': [],"
                    "'log': '', 'session': {'state': 'no-logind', 'id': '', 'seat': ''},"
                    "'penData': {'sealed': false, 'liveInk': true, 'heldByService': null},"
                    "'warnings': [], 'canSign': false}");
    }
    void jsonReport()
    {
        QFETCH(DeskCheck, desk);
        QFETCH(QByteArray, expected);
        // Not const, because take() below removes the problems from it. That has to happen before
        // the keys are compared, as the expected text leaves the problems out.
        QJsonObject json = QJsonDocument::fromJson(deskCheckJson(desk)).object();
        // The problems' texts are the verdict's, checked above; here, that each comes whole.
        QJsonArray problems;
        for (const DeskProblem &p : deskProblems(desk))
            problems.append(
                QJsonObject{{QStringLiteral("problem"), p.what}, {QStringLiteral("fix"), p.fix}});
        // Both rows have problems, which keeps the next comparison from passing on two empty
        // lists.
        QVERIFY(!problems.isEmpty());
        QCOMPARE(json.take(QLatin1String("problems")).toArray(), problems);
        QJsonParseError error;
        const QJsonObject want = QJsonDocument::fromJson(expected, &error).object();
        // A slip in the expected text would parse to an empty object, and the loop below would
        // then check nothing. Comparing the text of the error, not its number, makes the failure
        // readable.
        QCOMPARE(error.errorString(), QStringLiteral("no error occurred"));
        // Going key by key lets a failure name the field that is wrong. Nested objects are
        // compared whole, so an extra key inside one fails here.
        for (auto field = want.begin(); field != want.end(); ++field)
            QVERIFY2(json.value(field.key()) == field.value(), qPrintable(field.key()));
        // The loop sees only the expected keys; this catches a field that the report has beyond
        // them.
        QCOMPARE(json.keys(), want.keys());
    }

    // Where the service answered on the bus, the report says so and carries its word: its pid,
    // platform, tray, pad and page; every key of the inspection stays.
    void serviceReport_data()
    {
        // Protocol 0 stands for no page at all: pageLine is then "none" and pageActive is expected
        // to be false.
        QTest::addColumn<int>("protocol");
        QTest::addColumn<bool>("padOpen");
        QTest::addColumn<QString>("pageLine");
        QTest::addRow("no page, the pad closed") << 0 << false << QStringLiteral("none");
        QTest::addRow("a page on protocol 1, the pad open")
            << 1 << true << QStringLiteral("one, on protocol 1");
        QTest::addRow("a page on protocol 2") << 2 << true << QStringLiteral("one, on protocol 2");
    }
    void serviceReport()
    {
        QFETCH(int, protocol);
        QFETCH(bool, padOpen);
        QFETCH(QString, pageLine);
        DeskCheck d = goodDesk();
        // Taken before the service's answer is put in, so that its keys can serve as the list of
        // those that must still be there afterwards.
        const QJsonObject before = QJsonDocument::fromJson(deskCheckJson(d)).object();
        QVERIFY(deskCheckText(d).contains(
            QLatin1String("service:           no padx42 answers on the session bus")));
        QCOMPARE(before.value(QLatin1String("source")).toString(), QStringLiteral("inspection"));
        QVERIFY(before.value(QLatin1String("service")).isNull());

        ServiceState s;
        s.pid = 4321;
        s.version = QStringLiteral("0.1.0");
        s.platform = QStringLiteral("wayland");
        s.trayKind = TrayKind::StatusNotifierItem;
        s.trayShown = true;
        s.padOpen = padOpen;
        s.pageProtocol = protocol;
        s.configFile = QStringLiteral("/etc/padx42/padx42.conf");
        s.originPolicy = QStringLiteral("listed");
        s.originsFrom = QStringLiteral("file");
        s.allowedOrigins = QStringList{QStringLiteral("https://shop.example")};
        d.service = s;
        // The test copies platform, kind and shown flag into the tray finding itself. The
        // display's name is added here by hand, as it is not among the fields set on the service's
        // state.
        d.tray = {s.platform, QStringLiteral("wayland-0"), s.trayKind, s.trayShown, {}};
        const QString text = deskCheckText(d);
        for (const QString &fact :
             {QStringLiteral("service:           your padx42 (pid 4321) answered on the session "
                             "bus (org.padx42.Service)"),
              QStringLiteral("display:           wayland wayland-0"),
              QStringLiteral("active page:       ") + pageLine,
              QStringLiteral("pad in use:        ") +
                  (padOpen ? QStringLiteral("open") : QStringLiteral("not open"))})
            QVERIFY2(text.contains(fact), qPrintable(text));
        const QJsonObject json = QJsonDocument::fromJson(deskCheckJson(d)).object();
        QCOMPARE(json.value(QLatin1String("source")).toString(), QStringLiteral("service"));
        for (const QString &key : before.keys())
            QVERIFY2(json.contains(key), qPrintable(key));
        const QJsonObject service = json.value(QLatin1String("service")).toObject();
        // The keys scripts read: neither the seal held (told in penData) nor anything else.
        QCOMPARE(service.keys(),
                 (QStringList{"allowedOrigins", "configFile", "configFound", "originPolicy",
                              "originsFrom", "padOpen", "pageActive", "pageProtocol", "pid",
                              "platform", "trayKind", "trayShown", "version"}));
        QCOMPARE(service.value(QLatin1String("configFile")).toString(),
                 QStringLiteral("/etc/padx42/padx42.conf"));
        QCOMPARE(service.value(QLatin1String("pid")).toInt(), 4321);
        QCOMPARE(service.value(QLatin1String("platform")).toString(), QStringLiteral("wayland"));
        QCOMPARE(service.value(QLatin1String("trayKind")).toString(),
                 QStringLiteral("StatusNotifierItem"));
        QCOMPARE(service.value(QLatin1String("padOpen")).toBool(), padOpen);
        // Derived from the protocol and not a field set above: 0 gives false, 1 and 2 give true.
        QCOMPARE(service.value(QLatin1String("pageActive")).toBool(), protocol != 0);
        QCOMPARE(service.value(QLatin1String("pageProtocol")).toInt(), protocol);
        QCOMPARE(service.value(QLatin1String("allowedOrigins")).toArray(),
                 QJsonArray{QStringLiteral("https://shop.example")});
        QCOMPARE(json.value(QLatin1String("tray")).toObject().value(QLatin1String("platform")),
                 QJsonValue(QStringLiteral("wayland")));
    }

    // GNOME's tray: not installed, installed but off for this user (and why), on; GNOME Shell's
    // own word first, the user's settings where it does not answer.
    // A Wayland session without qtwayland5: the service takes X11 through Xwayland, and the
    // display line says why.
    void displayNamesAMissingPlugin()
    {
        DeskCheck d = goodDesk();
        // Looked for first on the good desk, so that the phrase found below can only come from the
        // list of missing plugins.
        QVERIFY(!deskCheckText(d).contains(QLatin1String("not installed")));
        // The finding holds the plugin's name, wayland; the text has to translate it into the
        // package to install, qtwayland5, while the JSON keeps the plugin's name.
        d.tray.notInstalled = QStringList{QStringLiteral("wayland")};
        QVERIFY2(deskCheckText(d).contains(QLatin1String(
                     "display:           xcb :0 (no Qt plugin for wayland: qtwayland5 is not "
                     "installed)")),
                 qPrintable(deskCheckText(d)));
        QCOMPARE(QJsonDocument::fromJson(deskCheckJson(d))
                     .object()
                     .value(QLatin1String("tray"))
                     .toObject()
                     .value(QLatin1String("notInstalled"))
                     .toArray(),
                 QJsonArray{QStringLiteral("wayland")});
        // A missing plugin is information only: the service still has a display through xcb, so
        // the verdict does not change.
        QVERIFY(deskProblems(d).isEmpty());
    }

    void listeningSockets_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<QStringList>("expected"); // address uid inode

        const QByteArray header = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                  "tm->when retrnsmt   uid  timeout inode\n";
        // /proc/net/tcp writes the address as a hex word in the machine's byte order, here
        // little-endian, so 0100007F read from its last byte is 7F 00 00 01, 127.0.0.1. The port
        // is plain hex: 303D is 12349. State 0A means listening.
        QTest::addRow("127.0.0.1, listening")
            << header + "   0: 0100007F:303D 00000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000  1000        0 55123 1 0000000000000000 100 0 0 10 0\n"
            << false << QStringList{QStringLiteral("127.0.0.1 1000 55123")};
        // Each skipped line differs from a match in one way that matters: 303E is port 12350, and
        // state 01 is an established connection on the right port. The address of zeros is the one
        // that listens on all interfaces.
        QTest::addRow("every address, and another port and a connection skipped")
            << header + "   0: 00000000:303D 00000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000     0        0 77 1 0 100 0 0 10 0\n"
                        "   1: 0100007F:303E 00000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000     0        0 78 1 0 100 0 0 10 0\n"
                        "   2: 0100007F:303D 0100007F:A000 01 00000000:00000000 00:00000000 "
                        "00000000     0        0 79 1 0 100 0 0 10 0\n"
            << false << QStringList{QStringLiteral("0.0.0.0 0 77")};
        // An IPv6 address is four such words, each swapped by itself: the last, 01000000, gives 00
        // 00 00 01, and with three words of zeros before it that is ::1. Both lines match and keep
        // the table's order.
        QTest::addRow("::1 and ::")
            << header + "   0: 00000000000000000000000001000000:303D "
                        "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000  1001        0 900 1 0 100 0 0 10 0\n"
                        "   1: 00000000000000000000000000000000:303D "
                        "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                        "00000000  1002        0 901 1 0 100 0 0 10 0\n"
            << true << QStringList{QStringLiteral("::1 1001 900"), QStringLiteral(":: 1002 901")};
        // The first line ends at the state, before uid and inode. The second has as many fields as
        // are needed, with the right port and state, but zz is no hex address. Neither may turn
        // into a socket filled with zeros.
        QTest::addRow("lines cut short or garbled are skipped")
            << header + "   0: 0100007F:303D 00000000:0000 0A\n   1: zz:303D 0 0A a b c 1 0 5\n"
            << false << QStringList();
        QTest::addRow("nothing but the header") << header << false << QStringList();
    }
    void listeningSockets()
    {
        QFETCH(QByteArray, table);
        QFETCH(bool, ipv6);
        QFETCH(QStringList, expected);
        QStringList got;
        // Flattened to "address uid inode" so that one list comparison covers the number of
        // sockets, their order and their fields.
        for (const ListeningSocket &s : parseListeningSockets(table, ipv6, 12349))
            got << QStringLiteral("%1 %2 %3").arg(s.address).arg(s.uid).arg(s.inode);
        QCOMPARE(got, expected);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("json");
        QTest::addRow("nothing: the service") << QStringList() << int(CommandLine::Run) << false;
        // An unknown option is not an error and does not change the action, since Qt's application
        // object reads the same arguments for itself.
        QTest::addRow("Qt's own options are left to Qt")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}
            << int(CommandLine::Run) << false;
        QTest::addRow("--check") << QStringList{QStringLiteral("--check")}
                                 << int(CommandLine::Check) << false;
        // --json comes first here, so the parser cannot judge it until it has seen the whole line.
        QTest::addRow("--check --json")
            << QStringList{QStringLiteral("--json"), QStringLiteral("--check")}
            << int(CommandLine::Check) << true;
        // The json flag is expected to be false on an error, even though the option was given.
        QTest::addRow("--json alone is an error")
            << QStringList{QStringLiteral("--json")} << int(CommandLine::Error) << false;
        QTest::addRow("--help wins") << QStringList{QStringLiteral("--check"), QStringLiteral("-h")}
                                     << int(CommandLine::Help) << false;
        QTest::addRow("--version")
            << QStringList{QStringLiteral("--version")} << int(CommandLine::Version) << false;
        QTest::addRow("--write-browser-policies")
            << QStringList{QStringLiteral("--write-browser-policies")}
            << int(CommandLine::WritePolicies) << false;
        QTest::addRow("--browser-policy") << QStringList{QStringLiteral("--browser-policy")}
                                          << int(CommandLine::PrintPolicy) << false;
    }
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(bool, json);
        const CommandLine line = parseCommandLine(arguments);
        QCOMPARE(int(line.action), action);
        QCOMPARE(line.json, json);
        // An error text is there exactly when the action is Error, so a caller can go by either.
        QCOMPARE(line.error.isEmpty(), action != CommandLine::Error);
    }

    void helpNamesEveryOption()
    {
        for (const char *option : {"--check", "--json", "--version", "--help",
                                   "--write-browser-policies", "--browser-policy"})
            QVERIFY2(usageText().contains(QLatin1String(option)), option);
        QVERIFY(versionText().startsWith(QLatin1String("padx42 ")));
    }

    void logGoesToTheJournalOnlyWhereItCan_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::addColumn<bool>("systemdCat");
        QTest::addColumn<QString>("expected");
        QTest::addRow("journal and systemd-cat")
            << true << true << QStringLiteral("journalctl -t padx42");
        // A running journal is not enough: without systemd-cat the log goes to the file under the
        // home folder that was passed in.
        QTest::addRow("journal, no systemd-cat")
            << true << false << QStringLiteral("/home/u/.local/state/padx42/padx42.log");
        // The other half of the condition: systemd-cat alone does not help where there is no
        // journal, so both have to be there.
        QTest::addRow("no journal")
            << false << true << QStringLiteral("/home/u/.local/state/padx42/padx42.log");
    }
    void logGoesToTheJournalOnlyWhereItCan()
    {
        QFETCH(bool, journal);
        QFETCH(bool, systemdCat);
        QFETCH(QString, expected);
        // Only the command or path has to occur in the answer, which leaves the words around it
        // free to change.
        QVERIFY(logDestination(journal, systemdCat, QStringLiteral("/home/u")).contains(expected));
    }
};

// No display is needed, as the findings about trays and screens are made by hand and never looked
// up. The class is defined in this .cpp, so its moc output is included after it.
QTEST_GUILESS_MAIN(TestDeskCheck)
#include "tst_deskcheck.moc"
