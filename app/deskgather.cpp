/*
 * Reads the state of the machine into one DeskCheck and prints the report made from it.
 * runCheckCommand settles the platform list and creates the QApplication before it calls
 * runDeskCheck, which asks that application for its platform when no service answers. The port is
 * traced in steps: the kernel's socket tables give inodes, an inode gives a pid, the pid a command
 * name, and portState judges the holders together. A probe here that finds nothing leaves an empty
 * or default value, so the rest of the report still comes out.
 */
#include "app/deskcheck.h"

#include "pad/padconnection.h"
#include "web/chatserver.h"
#include "web/peerowner.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QStandardPaths>

#include <vector>

#include <cstdio>
#include <unistd.h>

// Gathering the facts of --check, and the command itself; the verdict and the reports are in
// deskcheck.cpp.

namespace {

QString hex4(quint16 id)
{
    // The zero padding matters: findUdevRule compares the result as text, and 0x56a has to come
    // out as "056a".
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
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

} // namespace

QVector<ListeningSocket> parseListeningSockets(const QByteArray &procNetTcp, bool ipv6,
                                               quint16 port)
{
    QVector<ListeningSocket> found;
    const QList<QByteArray> lines = procNetTcp.split('\n');
    for (int i = 1; i < lines.size(); ++i) { // the first line is the header
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // Once runs of blanks are squeezed, field 1 is the local address, 3 the state, 7 the uid
        // and 9 the inode, so ten fields are the least a usable line has.
        if (f.size() < 10 || f[3] != "0A") // 0A: LISTEN
            continue;
        const QList<QByteArray> local = f[1].split(':');
        // The address is written as hex digits, two for a byte: 4 bytes for IPv4, 16 for IPv6.
        const int hexLength = ipv6 ? 32 : 8;
        bool ok = false;
        // The port is hex too: "1F90" is 8080. toUInt gives 0 for text it cannot read, so ok is
        // tested after it, or a bad line would match port 0.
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
    // The rule is searched for this exact text, so it has to be written in lower case and without
    // blanks around the equal signs.
    const QByteArray vendor = "ATTR{idVendor}==\"" + hex4(vendorId).toLatin1() + '"';
    const QByteArray product = "ATTR{idProduct}==\"" + hex4(productId).toLatin1() + '"';
    // A file that is missing, unreadable or without both ids lets the search go on; the first one
    // naming both is returned.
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
    // The links under /proc/PID/fd read "socket:[12345]" for a socket, with the same inode number
    // as the tables in /proc/net.
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + ']';
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        // /proc also has folders such as "sys" and "bus"; only a name that is a number belongs to
        // a process.
        bool numeric = false;
        const qint64 n = pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        // The target of a socket's link is no path on disk, so Qt takes the link for a broken one
        // and lists it only with QDir::System. The folder of another user's process lists as
        // empty, which leads to the -1 at the end.
        for (const QString &fd : QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            char target[64];
            const QByteArray link = (fdDir + QLatin1Char('/') + fd).toLocal8Bit();
            // readlink writes no closing zero, so the array is built from the returned length. The
            // longest wanted text has 29 characters (20 digits of inode), so a target cut off at
            // 63 cannot match by mistake.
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
                // The kernel ends the name with a newline; portState compares the whole string, so
                // it has to be trimmed. If the process has ended meanwhile, the name stays empty.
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

DeskCheck runDeskCheck(quint16 port, const QString &configFile, const QStringList &notInstalled)
{
    DeskCheck c;
    c.version = QStringLiteral(PADX42_VERSION);
    c.vendorId = kPadVendorId;
    c.productId = kPadProductId;
    c.pad = findPad(c.vendorId, c.productId);
    c.udevRule = findUdevRule(c.vendorId, c.productId);
    c.port = findPortHolders(port);
    c.portPlace = PortKeeper::place();
    c.session = findSession(QDBusConnection::systemBus(), kSessionOfCaller);
    const QDBusConnection bus = QDBusConnection::sessionBus();
    // The running service's own word where it answers; this check's look at the desk otherwise.
    c.service = askRunningService(bus);
    c.tray.notInstalled = notInstalled;
    c.tray.platform = c.service ? c.service->platform : QGuiApplication::platformName();
    // Offscreen is what runCheckCommand puts last in the list, so here it means that no real
    // platform worked, and TrayFinding says that with an empty name. A name reported by the
    // service is kept as it is.
    if (!c.service && c.tray.platform == QLatin1String("offscreen")) {
        c.tray.platform.clear();
    } else {
        if (c.tray.platform.startsWith(QLatin1String("wayland")))
            c.tray.display = qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
                                 ? QStringLiteral("wayland-0")
                                 : qEnvironmentVariable("WAYLAND_DISPLAY");
        else if (c.tray.platform == QLatin1String("xcb"))
            c.tray.display = qEnvironmentVariable("DISPLAY");
        if (c.service) {
            c.tray.icon = c.service->trayKind;
            c.tray.shown = c.service->trayShown;
        } else {
            // Only without a service does this process look for tray hosts itself; the kind is
            // chosen first, because whether it shows depends on it.
            const TrayHosts hosts;
            c.tray.icon =
                chooseTrayKind(hosts.watcherPresent(), hosts.xembedTrayPresent(), TrayKind::None);
            c.tray.shown = trayIconShown(c.tray.icon, hosts.watcherPresent(),
                                         hosts.hostRegistered(), hosts.xembedTrayPresent());
        }
    }
    c.gnomeTray = gnomeTrayFinding(readGnomeTrayFacts(bus));
    // The configuration has to be read before the next steps: the expected browser policy and both
    // certificate paths come from it.
    c.config = currentServiceConfig(configFile);
    c.browserPolicies = inspectBrowserPolicies(browserPolicyJson(c.config), browserPolicyPaths());
    // A relative path is a mistake of the file, reported with it.
    if (QDir::isAbsolutePath(c.config.data.sealCertificate))
        c.seal =
            inspectSealCertificateFile(c.config.data.certificate, c.config.data.sealCertificate,
                                       QDateTime::currentDateTimeUtc());
    else
        c.seal.path = c.config.data.sealCertificate;
    c.log = logDestination(QFileInfo(QStringLiteral("/run/systemd/journal/stdout")).exists(),
                           !QStandardPaths::findExecutable(QStringLiteral("systemd-cat")).isEmpty(),
                           QDir::homePath());
    for (const QString &tool : deskFixTools())
        if (QFileInfo(tool).isExecutable())
            c.tools << tool;
    return c;
}

int runCheckCommand(int argc, char *argv[], bool json, quint16 port, const QString &configFile)
{
    // The platform the service would get: Qt's own choice from the environment. Without a display
    // the check still reports everything else: the offscreen platform stands in.
    QByteArray platform = "-platform";
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The socket wayland-0 counts even when the variable is unset, in line with the name
    // runDeskCheck then reports.
    const bool waylandSocket =
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
        (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/wayland-0")));
    const QStringList chosen =
        platformsWithDisplay(qtPlatforms(qEnvironmentVariable("QT_QPA_PLATFORM"),
                                         qEnvironmentVariable("XDG_SESSION_TYPE"),
                                         qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                         qEnvironmentVariable("XDG_SESSION_DESKTOP")),
                             !qEnvironmentVariableIsEmpty("DISPLAY"), waylandSocket);
    // Qt passes over a platform whose plugin is not installed (wayland without qtwayland5); so
    // does the check, and says so.
    const QStringList installed = platformsInstalled(chosen, installedPlatformPlugins());
    QStringList notInstalled;
    for (const QString &p : chosen)
        if (!installed.contains(p))
            notInstalled << p;
    // Qt tries the names in order: "wayland;xcb;offscreen" on a full Wayland desk, just
    // "offscreen" without a display. Without a usable last entry Qt would abort the process
    // instead of letting it report.
    QByteArray platforms = (QStringList(installed) << QStringLiteral("offscreen"))
                               .join(QLatin1Char(';'))
                               .toLocal8Bit();
    std::vector<char *> args(argv, argv + argc);
    // The option goes right after the program name, so argv must hold at least that. The pointers
    // lead into platform and platforms, which must stay alive and unchanged as long as the
    // application.
    args.insert(args.begin() + 1, {platform.data(), platforms.data()});
    // Counted before the closing null is added: two arguments become a count of 4 in a vector of
    // 5. QApplication keeps a reference to count, so it has to outlive app.
    int count = int(args.size());
    args.push_back(nullptr);
    QApplication app(count, args.data());
    const DeskCheck check = runDeskCheck(port, configFile, notInstalled);
    const QByteArray report = json ? deskCheckJson(check) : deskCheckText(check).toUtf8();
    std::fwrite(report.constData(), 1, size_t(report.size()), stdout);
    std::fflush(stdout);
    // Warnings do not touch the exit status.
    return deskProblems(check).isEmpty() ? 0 : 1;
}
