#include "app/deskcheck.h"

#include "app/sealcheck.h"
#include "pad/padconnection.h"
#include "web/chatserver.h"
#include "web/peerowner.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtEndian>

#include <algorithm>
#include <vector>


#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int kPadInterface = 1;

QString hex4(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString holderText(const PortHolder &h)
{
    QString who = h.pid >= 0
                      ? QStringLiteral("%1 (pid %2, user %3)").arg(h.program).arg(h.pid).arg(h.user)
                      : QStringLiteral("a process of user %1 (not visible to you)").arg(h.user);
    return QStringLiteral("%1 on %2").arg(who, h.address);
}

// Every holder is this user's padx42: that service serves this user's pages.
PortFinding::State portState(const QVector<PortHolder> &holders)
{
    if (holders.isEmpty())
        return PortFinding::Free;
    for (const PortHolder &h : holders)
        if (h.pid < 0 || h.uid != ::getuid() || h.program != QLatin1String("padx42"))
            return PortFinding::HeldByOther;
    return PortFinding::HeldByOwnService;
}

// The administrator's file and the browser policies made from it.
const char kWritePolicies[] = "/usr/bin/sudo /usr/bin/padx42 --write-browser-policies";

QVector<DeskProblem> configProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    for (const QString &problem : c.config.problems)
        problems.append(
            {problem,
             c.config.unreadable
                 ? QStringLiteral("let every user read it: /usr/bin/sudo /usr/bin/chmod 0644 %1")
                       .arg(c.config.path)
                 : QStringLiteral("mend %1 (its comments say how), then run %2")
                       .arg(c.config.path, QLatin1String(kWritePolicies))});
    QStringList wrong;
    for (const PolicyFile &f : c.browserPolicies)
        if (!f.agrees)
            wrong << (!f.present ? QStringLiteral("%1 is missing").arg(f.path)
                      : browserPolicyJson(c.config).isEmpty()
                          ? QStringLiteral("%1 should not be there").arg(f.path)
                          : QStringLiteral("%1 lets other origins through").arg(f.path));
    if (!wrong.isEmpty())
        problems.append(
            {QStringLiteral("the browser policies do not say what %1 allows: %2")
                 .arg(c.config.path, wrong.join(QStringLiteral("; "))),
             QStringLiteral("write them from the file: %1").arg(QLatin1String(kWritePolicies))});
    return problems;
}

template <typename Line> void configLines(const DeskCheck &c, Line line)
{
    line(QStringLiteral("config file"),
         c.config.found
             ? c.config.path
             : QStringLiteral("%1 (not there: the build's settings hold)").arg(c.config.path));
    line(QStringLiteral("allowed origins"),
         QStringLiteral("%1 (%2)").arg(originPolicyText(c.config.origins),
                                       c.config.originsFrom == ServiceConfig::File
                                           ? QStringLiteral("from the file")
                                           : QStringLiteral("the build's")));
    QStringList policies;
    for (const PolicyFile &f : c.browserPolicies)
        if (f.present)
            policies << f.path;
    QString state =
        policies.isEmpty() ? QStringLiteral("none installed") : policies.join(QStringLiteral(", "));
    bool agree = true;
    for (const PolicyFile &f : c.browserPolicies)
        agree = agree && f.agrees;
    line(QStringLiteral("browser policies"),
         state + (agree ? QStringLiteral(", as the file says")
                        : QStringLiteral(", not what the file says")));
}

void addConfigJson(const DeskCheck &c, QJsonObject &root)
{
    static const char *const kinds[] = {"this-machine", "listed", "every"};
    QJsonArray policies;
    for (const PolicyFile &f : c.browserPolicies)
        policies.append(QJsonObject{{QStringLiteral("path"), f.path},
                                    {QStringLiteral("installed"), f.present},
                                    {QStringLiteral("agrees"), f.agrees}});
    root.insert(
        QStringLiteral("config"),
        QJsonObject{{QStringLiteral("path"), c.config.path},
                    {QStringLiteral("found"), c.config.found},
                    {QStringLiteral("readable"), !c.config.unreadable},
                    {QStringLiteral("problems"), QJsonArray::fromStringList(c.config.problems)}});
    root.insert(QStringLiteral("originPolicy"), QLatin1String(kinds[c.config.origins.kind]));
    root.insert(QStringLiteral("originsFrom"), c.config.originsFrom == ServiceConfig::File
                                                   ? QStringLiteral("file")
                                                   : QStringLiteral("build"));
    root.insert(QStringLiteral("allowedOrigins"),
                QJsonArray::fromStringList(c.config.origins.origins));
    root.insert(QStringLiteral("invalidOrigins"),
                QJsonArray::fromStringList(c.config.origins.invalid));
    root.insert(QStringLiteral("browserPolicies"), policies);
}

} // namespace

QVector<DeskProblem> deskProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    const QString ids = padIdsText(c.vendorId, c.productId);
    for (const PadTrouble &trouble :
         padTroubles(c.pad, c.vendorId, c.productId, userName(::getuid()))) {
        QString fix;
        if (trouble.reason == QLatin1String("not-attached"))
            fix = QStringLiteral("plug the pad in (/usr/bin/lsusb -d %1 lists it once it is on "
                                 "the bus); a pad with other ids needs a build with its ids")
                      .arg(ids);
        else if (trouble.reason == QLatin1String("no-interface"))
            fix = QStringLiteral("this is not the pad this build is made for; build with the ids "
                                 "of the pad at this desk");
        else if (c.udevRule.path.isEmpty())
            fix = QStringLiteral(
                "install the udev rule that lets the user at the seat open the "
                "pad (the padx42 package's /usr/lib/udev/rules.d/70-padx42.rules: "
                "/usr/bin/sudo /usr/bin/apt-get install --reinstall padx42), then unplug "
                "and plug the pad in");
        else
            fix = QStringLiteral("%1 gives the pad to the user logged in at the seat: sign in at "
                                 "the desk itself (not over ssh), then unplug and plug the pad in; "
                                 "/usr/bin/getfacl %2 shows who may open it")
                      .arg(c.udevRule.path, c.pad.deviceNode);
        problems.append({trouble.what, fix});
    }
    if (c.port.state == PortFinding::HeldByOther) {
        QStringList who;
        for (const PortHolder &h : c.port.holders)
            who << holderText(h);
        problems.append(
            {QStringLiteral("port %1 is held by %2")
                 .arg(c.port.port)
                 .arg(who.join(QStringLiteral("; "))),
             QStringLiteral("end that program (another user's padx42 ends when that user logs "
                            "out or quits it); a running padx42 takes the port over within "
                            "%1 s, or start it again with /usr/bin/padx42")
                 .arg(ChatServer::kListenRetryMs / 1000)});
    }
    if (!sessionProblem(c.session).isEmpty())
        problems.append({sessionProblem(c.session),
                         QStringLiteral("switch back to this session (padx42 takes the port and "
                                        "the pad again at once), or sign in the session in "
                                        "front")});
    problems += configProblems(c);
    problems += sealProblems(c);
    if (c.tray.platform.isEmpty()) {
        problems.append({QStringLiteral("no display: the service cannot start here (DISPLAY and "
                                        "WAYLAND_DISPLAY name no display it can reach)"),
                         QStringLiteral("run the check in the desktop session of the signer")});
    }
    return problems;
}

QVector<DeskProblem> deskWarnings(const DeskCheck &c)
{
    QVector<DeskProblem> warnings;
    if (!c.tray.platform.isEmpty() && c.tray.icon == TrayKind::None)
        warnings.append({QStringLiteral("no system tray on %1 %2: the service runs and signs, and "
                                        "its icon shows once a tray comes")
                             .arg(c.tray.platform, c.tray.display),
                         QStringLiteral("a panel with a system tray (notification area) shows the "
                                        "icon; on GNOME, the AppIndicator extension "
                                        "(gnome-shell-extension-appindicator)")});
    warnings += sealWarnings(c);
    return warnings;
}

QStringList qtPlatforms(const QString &qtQpaPlatform, const QString &sessionType,
                        const QString &currentDesktop, const QString &sessionDesktop)
{
    if (!qtQpaPlatform.isEmpty())
        return qtQpaPlatform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Qt's default is xcb; a Wayland session outside GNOME puts wayland first.
    const bool gnome = currentDesktop.contains(QLatin1String("gnome"), Qt::CaseInsensitive) ||
                       sessionDesktop.contains(QLatin1String("gnome"), Qt::CaseInsensitive);
    if (sessionType == QLatin1String("wayland") && !gnome)
        return {QStringLiteral("wayland"), QStringLiteral("xcb")};
    return {QStringLiteral("xcb")};
}

QStringList platformsWithDisplay(const QStringList &platforms, bool x11Display, bool waylandDisplay)
{
    QStringList kept;
    for (const QString &p : platforms)
        if ((p != QLatin1String("xcb") || x11Display) &&
            (!p.startsWith(QLatin1String("wayland")) || waylandDisplay))
            kept << p;
    return kept;
}

QString deskCheckText(const DeskCheck &c)
{
    QStringList out;
    auto line = [&out](const QString &label, const QString &value) {
        out << QStringLiteral("%1 %2").arg(label + QLatin1Char(':'), -18).arg(value);
    };
    line(QStringLiteral("padx42"), c.version);
    line(QStringLiteral("pad ids"),
         QStringLiteral("vendor 0x%1, product 0x%2").arg(hex4(c.vendorId), hex4(c.productId)));
    if (!c.pad.attached) {
        line(QStringLiteral("pad"), QStringLiteral("not attached"));
    } else {
        QStringList interfaces;
        for (int n : c.pad.hidInterfaces)
            interfaces << QString::number(n);
        line(QStringLiteral("pad"),
             QStringLiteral("attached, bus %1 device %2, HID interfaces %3%4")
                 .arg(c.pad.bus)
                 .arg(c.pad.address)
                 .arg(interfaces.isEmpty() ? QStringLiteral("none")
                                           : interfaces.join(QLatin1Char(',')))
                 .arg(c.pad.hidPath.isEmpty()
                          ? QStringLiteral(" (no interface 1)")
                          : QStringLiteral(" (interface 1: %1)").arg(c.pad.hidPath)));
        line(QStringLiteral("open"), c.pad.canOpen
                                         ? QStringLiteral("this user may open it")
                                         : QStringLiteral("refused: %1").arg(c.pad.openError));
        line(QStringLiteral("device node"),
             c.pad.deviceNodeExists
                 ? QStringLiteral("%1 %2").arg(c.pad.deviceNode, c.pad.deviceNodeMode)
                 : QStringLiteral("%1 (not there)").arg(c.pad.deviceNode));
    }
    line(QStringLiteral("udev rule"), c.udevRule.path.isEmpty()
                                          ? QStringLiteral("none installed for these ids")
                                          : c.udevRule.path);
    QString port;
    switch (c.port.state) {
    case PortFinding::Free:
        port = QStringLiteral("free");
        break;
    case PortFinding::HeldByOwnService:
        port = QStringLiteral("held by your padx42 (pid %1): it serves your pages")
                   .arg(c.port.holders.first().pid);
        break;
    case PortFinding::HeldByOther: {
        QStringList who;
        for (const PortHolder &h : c.port.holders)
            who << holderText(h);
        port = QStringLiteral("held by ") + who.join(QStringLiteral("; "));
        break;
    }
    }
    line(QStringLiteral("port %1").arg(c.port.port), port);
    line(QStringLiteral("session"), sessionFindingText(c.session));
    line(QStringLiteral("display"),
         c.tray.platform.isEmpty() ? QStringLiteral("none the service can use")
                                   : QStringLiteral("%1 %2").arg(c.tray.platform, c.tray.display));
    QString tray;
    switch (c.tray.icon) {
    case TrayKind::StatusNotifierItem:
        tray = QStringLiteral("a StatusNotifierItem (org.kde.StatusNotifierWatcher is on the "
                              "session bus)");
        break;
    case TrayKind::XEmbed:
        tray = QStringLiteral("an XEmbed icon (the X tray of %1)").arg(c.tray.display);
        break;
    case TrayKind::None:
        tray = QStringLiteral("none yet: no tray on this desktop");
        break;
    }
    line(QStringLiteral("system tray"), tray);
    configLines(c, line);
    sealLines(c, line);
    line(QStringLiteral("log"), c.log);

    const QVector<DeskProblem> problems = deskProblems(c);
    if (problems.isEmpty()) {
        out << QStringLiteral("result: signing can work on this desk");
    } else {
        out << QStringLiteral("result: signing cannot work on this desk");
        for (const DeskProblem &p : problems)
            out << QStringLiteral("  problem: %1\n      fix: %2").arg(p.what, p.fix);
    }
    for (const DeskProblem &w : deskWarnings(c))
        out << QStringLiteral("  warning: %1\n      fix: %2").arg(w.what, w.fix);
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QByteArray deskCheckJson(const DeskCheck &c)
{
    QJsonArray interfaces;
    for (int n : c.pad.hidInterfaces)
        interfaces.append(n);
    QJsonObject pad{{QStringLiteral("attached"), c.pad.attached},
                    {QStringLiteral("hidInterfaces"), interfaces},
                    {QStringLiteral("interface1"), c.pad.hidInterfaces.contains(kPadInterface)},
                    {QStringLiteral("canOpen"), c.pad.canOpen}};
    if (c.pad.attached) {
        pad.insert(QStringLiteral("bus"), c.pad.bus);
        pad.insert(QStringLiteral("address"), c.pad.address);
        pad.insert(QStringLiteral("hidPath"), c.pad.hidPath);
        pad.insert(QStringLiteral("openError"), c.pad.openError);
        pad.insert(QStringLiteral("deviceNode"), c.pad.deviceNode);
        pad.insert(QStringLiteral("deviceNodeExists"), c.pad.deviceNodeExists);
        pad.insert(QStringLiteral("deviceNodeMode"), c.pad.deviceNodeMode);
    }
    QJsonArray holders;
    for (const PortHolder &h : c.port.holders)
        holders.append(QJsonObject{{QStringLiteral("pid"), h.pid},
                                   {QStringLiteral("program"), h.program},
                                   {QStringLiteral("uid"), qint64(h.uid)},
                                   {QStringLiteral("user"), h.user},
                                   {QStringLiteral("address"), h.address}});
    static const char *const states[] = {"free", "padx42", "other"};
    QJsonArray problems;
    for (const DeskProblem &p : deskProblems(c))
        problems.append(
            QJsonObject{{QStringLiteral("problem"), p.what}, {QStringLiteral("fix"), p.fix}});
    QJsonArray warnings;
    for (const DeskProblem &w : deskWarnings(c))
        warnings.append(
            QJsonObject{{QStringLiteral("warning"), w.what}, {QStringLiteral("fix"), w.fix}});
    QJsonObject root{
        {QStringLiteral("version"), c.version},
        {QStringLiteral("vendorId"), QStringLiteral("0x") + hex4(c.vendorId)},
        {QStringLiteral("productId"), QStringLiteral("0x") + hex4(c.productId)},
        {QStringLiteral("pad"), pad},
        {QStringLiteral("udevRule"),
         c.udevRule.path.isEmpty() ? QJsonValue() : QJsonValue(c.udevRule.path)},
        {QStringLiteral("port"),
         QJsonObject{{QStringLiteral("number"), c.port.port},
                     {QStringLiteral("state"), QLatin1String(states[c.port.state])},
                     {QStringLiteral("holders"), holders}}},
        {QStringLiteral("tray"),
         QJsonObject{{QStringLiteral("available"), c.tray.icon != TrayKind::None},
                     {QStringLiteral("platform"), c.tray.platform},
                     {QStringLiteral("display"), c.tray.display},
                     {QStringLiteral("icon"), trayKindName(c.tray.icon)}}},
        {QStringLiteral("log"), c.log},
        {QStringLiteral("session"),
         QJsonObject{{QStringLiteral("state"), sessionStateName(c.session.state)},
                     {QStringLiteral("id"), c.session.id},
                     {QStringLiteral("seat"), c.session.seat}}},
        {QStringLiteral("problems"), problems},
        {QStringLiteral("warnings"), warnings},
        {QStringLiteral("canSign"), problems.isEmpty()}};
    addConfigJson(c, root);
    root.insert(QStringLiteral("penData"), sealJson(c));
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QVector<ListeningSocket> parseListeningSockets(const QByteArray &procNetTcp, bool ipv6,
                                               quint16 port)
{
    QVector<ListeningSocket> found;
    const QList<QByteArray> lines = procNetTcp.split('\n');
    for (int i = 1; i < lines.size(); ++i) { // the first line is the header
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 10 || f[3] != "0A") // 0A: LISTEN
            continue;
        const QList<QByteArray> local = f[1].split(':');
        const int hexLength = ipv6 ? 32 : 8;
        bool ok = false;
        if (local.size() != 2 || local[0].size() != hexLength || local[1].toUInt(&ok, 16) != port ||
            !ok)
            continue;
        const QHostAddress address = procNetAddress(local[0]);
        bool uidOk = false, inodeOk = false;
        ListeningSocket s;
        s.port = port;
        s.uid = f[7].toUInt(&uidOk);
        s.inode = f[9].toULongLong(&inodeOk);
        if (address.isNull() || !uidOk || !inodeOk)
            continue;
        s.address = address.toString();
        found.append(s);
    }
    return found;
}

QString logDestination(bool journalRuns, bool systemdCatFound, const QString &home)
{
    if (journalRuns && systemdCatFound)
        return QStringLiteral("the journal: journalctl -t padx42 (when started by /usr/bin/padx42 "
                              "without a terminal)");
    return QStringLiteral("%1/.local/state/padx42/padx42.log (when started by /usr/bin/padx42 "
                          "without a terminal; capped at 1 MiB, the one before in padx42.log.1)")
        .arg(home);
}

namespace {

FileFinding findUdevRule(quint16 vendorId, quint16 productId)
{
    const QByteArray vendor = "ATTR{idVendor}==\"" + hex4(vendorId).toLatin1() + '"';
    const QByteArray product = "ATTR{idProduct}==\"" + hex4(productId).toLatin1() + '"';
    for (const char *path :
         {"/etc/udev/rules.d/70-padx42.rules", "/usr/lib/udev/rules.d/70-padx42.rules",
          "/lib/udev/rules.d/70-padx42.rules"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = file.readAll();
        if (text.contains(vendor) && text.contains(product))
            return {file.fileName(), true};
    }
    return {};
}

// The process that holds a socket, where this user may see its descriptors.
qint64 pidOfSocket(quint64 inode)
{
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        const qint64 n = pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString &fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const QByteArray link = (fdDir + QLatin1Char('/') + fd).toLocal8Bit();
            const ssize_t len = ::readlink(link.constData(), target, sizeof target - 1);
            if (len > 0 && QByteArray(target, int(len)) == wanted)
                return n;
        }
    }
    return -1;
}

PortFinding findPortHolders(quint16 port)
{
    PortFinding finding;
    finding.port = port;
    for (bool ipv6 : {false, true}) {
        QFile file(ipv6 ? QStringLiteral("/proc/net/tcp6") : QStringLiteral("/proc/net/tcp"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const ListeningSocket &s : parseListeningSockets(file.readAll(), ipv6, port)) {
            PortHolder h;
            h.uid = s.uid;
            h.user = userName(s.uid);
            h.address = s.address;
            h.pid = pidOfSocket(s.inode);
            if (h.pid >= 0) {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(h.pid));
                if (comm.open(QIODevice::ReadOnly))
                    h.program = QString::fromLocal8Bit(comm.readAll().trimmed());
            }
            finding.holders.append(h);
        }
    }
    finding.state = portState(finding.holders);
    return finding;
}

} // namespace

DeskCheck runDeskCheck(quint16 port)
{
    DeskCheck c;
    c.version = QStringLiteral(PADX42_VERSION);
    c.vendorId = kPadVendorId;
    c.productId = kPadProductId;
    c.pad = findPad(c.vendorId, c.productId);
    c.udevRule = findUdevRule(c.vendorId, c.productId);
    c.port = findPortHolders(port);
    c.session = findSession(QDBusConnection::systemBus(), kSessionOfCaller);
    c.tray.platform = QGuiApplication::platformName();
    if (c.tray.platform == QLatin1String("offscreen")) {
        c.tray.platform.clear();
    } else {
        if (c.tray.platform.startsWith(QLatin1String("wayland")))
            c.tray.display = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                 ? QStringLiteral("wayland-0")
                                 : qEnvironmentVariable("WAYLAND_DISPLAY");
        else
            c.tray.display = qEnvironmentVariable("DISPLAY");
        const TrayHosts hosts;
        c.tray.icon =
            chooseTrayKind(hosts.watcherPresent(), hosts.xembedTrayPresent(), TrayKind::None);
    }
    c.config = currentServiceConfig();
    c.browserPolicies = inspectBrowserPolicies(browserPolicyJson(c.config), browserPolicyPaths());
    // A relative path is a mistake of the file, reported with it.
    if (QDir::isAbsolutePath(c.config.data.sealCertificate))
        c.seal = inspectSealCertificate(c.config.data.sealCertificate,
                                        QDateTime::currentDateTimeUtc());
    else
        c.seal.path = c.config.data.sealCertificate;
    c.log = logDestination(QFileInfo(QStringLiteral("/run/systemd/journal/stdout")).exists(),
                           !QStandardPaths::findExecutable(QStringLiteral("systemd-cat")).isEmpty(),
                           QDir::homePath());
    return c;
}

int runCheckCommand(int argc, char *argv[], bool json, quint16 port)
{
    // The platform the service would get: Qt's own choice from the environment. Without a display
    // the check still reports everything else: the offscreen platform stands in.
    QByteArray platform = "-platform";
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const bool waylandSocket =
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/wayland-0")));
    QByteArray platforms =
        (platformsWithDisplay(qtPlatforms(qEnvironmentVariable("QT_QPA_PLATFORM"),
                                          qEnvironmentVariable("XDG_SESSION_TYPE"),
                                          qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                          qEnvironmentVariable("XDG_SESSION_DESKTOP")),
                              !qEnvironmentVariableIsEmpty("DISPLAY"), waylandSocket)
         << QStringLiteral("offscreen"))
            .join(QLatin1Char(';'))
            .toLocal8Bit();
    std::vector<char *> args(argv, argv + argc);
    args.insert(args.begin() + 1, {platform.data(), platforms.data()});
    int count = int(args.size());
    args.push_back(nullptr);
    QApplication app(count, args.data());
    const DeskCheck check = runDeskCheck(port);
    const QByteArray report = json ? deskCheckJson(check) : deskCheckText(check).toUtf8();
    std::fwrite(report.constData(), 1, size_t(report.size()), stdout);
    std::fflush(stdout);
    return deskProblems(check).isEmpty() ? 0 : 1;
}
