/*
 * Turns the findings gathered in a DeskCheck into words: problems that make the check fail,
 * warnings that do not, and the whole report. deskProblems() pairs each trouble with a fix and
 * takes in those of the configuration and the seal; deskWarnings() does the same for the tray and
 * the seal. deskCheckText() lays out the findings line by line and then calls both, so its result
 * line follows from the same list that a caller of deskProblems() gets.
 */
#include "app/deskcheck.h"

#include "app/portplace.h"
#include "app/sealcheck.h"

#include "web/chatserver.h"

#include <unistd.h>

namespace {

QString hex4(quint16 id)
{
    return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

// A negative pid stands for a holder whose process this user cannot see; the text then falls back
// on the user and the address.
QString holderText(const PortHolder &h)
{
    QString who = h.pid >= 0
                      ? QStringLiteral("%1 (pid %2, user %3)").arg(h.program).arg(h.pid).arg(h.user)
                      : QStringLiteral("a process of user %1 (not visible to you)").arg(h.user);
    return QStringLiteral("%1 on %2").arg(who, h.address);
}

// The administrator's file and the browser policies made from it.
const char kWritePolicies[] = "/usr/bin/sudo /usr/bin/padx42 --write-browser-policies";

QVector<DeskProblem> configProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    // The fix depends on the state of the file. An unreadable one gets the mend text that came
    // with the configuration, or else a chmod; a readable one is to be edited and the policies
    // written again, since they are made from it.
    for (const QString &problem : c.config.problems)
        problems.append(
            {problem,
             c.config.unreadable && !c.config.mend.isEmpty() ? c.config.mend
             : c.config.unreadable
                 ? QStringLiteral("let every user read it: /usr/bin/sudo /usr/bin/chmod 0644 %1")
                       .arg(c.config.path)
                 : QStringLiteral("mend %1 (its comments say how), then run %2")
                       .arg(c.config.path, QLatin1String(kWritePolicies))});
    // A file that disagrees falls into one of three cases: absent though wanted, present though
    // browserPolicyJson() gives nothing, or present without the wanted content. They are gathered
    // into one problem, because one command mends them together.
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

// The printer is a template argument, so that the lambda of deskCheckText() can be passed as it
// is; the lines come out in the order of the calls.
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
    // Starts true, so with no policy files to look at the line claims agreement. Absent files
    // count too: one that is missing though wanted turns this false, while the list before it
    // names only those present.
    bool agree = true;
    for (const PolicyFile &f : c.browserPolicies)
        agree = agree && f.agrees;
    line(QStringLiteral("browser policies"),
         state + (agree ? QStringLiteral(", as the file says")
                        : QStringLiteral(", not what the file says")));
}

} // namespace

// deskProblems() looks for these exact paths in c.tools before it names a tool in a fix, so a
// spelling changed here has to be changed there as well.
QStringList deskFixTools()
{
    // usbutils and acl: a desk with the package need not have them.
    return {QStringLiteral("/usr/bin/lsusb"), QStringLiteral("/usr/bin/getfacl")};
}

// Goes from the pad to the port, the session, the configuration, the seal and the display, and the
// report keeps that order. An empty list is what deskCheckText() takes for a desk that can sign,
// so a finding added here makes the check fail; one that should not belongs in deskWarnings().
QVector<DeskProblem> deskProblems(const DeskCheck &c)
{
    QVector<DeskProblem> problems;
    const QString ids = padIdsText(c.vendorId, c.productId);
    for (const PadTrouble &trouble :
         padTroubles(c.pad, c.vendorId, c.productId, userName(::getuid()))) {
        QString fix;
        // The order of the cases matters: a missing pad or a wrong one is told before the udev
        // rule is looked at, since no rule helps there. Any other reason is answered as a matter
        // of the right to open the pad: without a rule the fix is to install one, and with a rule
        // it is to sign in at the seat.
        if (trouble.reason == QLatin1String("not-attached"))
            fix = QStringLiteral("plug the pad in (%1 once it is on the bus); a pad with other "
                                 "ids needs a build with its ids")
                      .arg(c.tools.contains(QLatin1String("/usr/bin/lsusb"))
                               ? QStringLiteral("/usr/bin/lsusb -d %1 lists it").arg(ids)
                               : QStringLiteral("/sys/bus/usb/devices/*/idVendor and idProduct "
                                                "hold its ids, %1,")
                                     .arg(ids));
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
                                 "the desk itself (not over ssh), then unplug and plug the pad in")
                      .arg(c.udevRule.path) +
                  (c.tools.contains(QLatin1String("/usr/bin/getfacl"))
                       ? QStringLiteral("; /usr/bin/getfacl %1 shows who may open it")
                             .arg(c.pad.deviceNode)
                       : QString());
        problems.append({trouble.what, fix});
    }
    // Where the system's keeper holds the port, root's sockets are its own; any other user's is
    // a squatter that would hand pages a forged signature.
    const QVector<PortHolder> squatters = portSquatters(c.port.holders, c.portPlace, ::getuid());
    // This check and the next exclude each other by portPlace, so a held port is told once. With a
    // keeper only the squatters count, whatever port.state says; without one, port.state decides.
    if (c.portPlace != PortKeeper::Place::Absent && !squatters.isEmpty())
        problems.append({squatterProblem(c.port.port, squatters),
                         QStringLiteral("end that program; the port keeper (padx42-portd.socket) "
                                        "holds the port from boot, so it was bound before it")});
    if (c.portPlace == PortKeeper::Place::Absent && c.port.state == PortFinding::HeldByOther) {
        QStringList who;
        for (const PortHolder &h : c.port.holders)
            who << holderText(h);
        // The retry time is kept in milliseconds and shown in whole seconds by integer division:
        // 5000 would read 5, and so would 5500.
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
    // A service that runs has a display, whether or not this check reaches one (over ssh, say).
    const bool serviceRuns = c.service || c.port.state == PortFinding::HeldByOwnService;
    // An empty platform means that this check reached no display. That is a problem only when no
    // service is seen to run, either by its answer on the session bus or by its hold on the port.
    if (c.tray.platform.isEmpty() && !serviceRuns) {
        problems.append({QStringLiteral("no display: the service cannot start here (DISPLAY and "
                                        "WAYLAND_DISPLAY name no display it can reach)"),
                         QStringLiteral("run the check in the desktop session of the signer")});
    }
    return problems;
}

// Starts from the warnings about the seal and adds at most one about the tray.
QVector<DeskProblem> deskWarnings(const DeskCheck &c)
{
    QVector<DeskProblem> warnings = sealWarnings(c);
    // Without a display there is no tray to speak of, and an icon that is shown needs no word.
    // What passes here has either no kind of tray at all, or a kind whose icon is not shown.
    if (c.tray.platform.isEmpty() || (c.tray.icon != TrayKind::None && c.tray.shown))
        return warnings;
    // On GNOME the fix is the extension's, where it is not on.
    const bool gnomeFix = c.gnomeTray.state != GnomeTrayFinding::NotGnome &&
                          c.gnomeTray.state != GnomeTrayFinding::On;
    // When the GNOME finding is neither NotGnome nor On, its own fix replaces the general advice
    // in both warnings below.
    const QString fix = gnomeFix ? gnomeTrayFix(c.gnomeTray)
                                 : QStringLiteral("a panel with a system tray (notification area) "
                                                  "shows the icon; on GNOME, the AppIndicator "
                                                  "extension (%1)")
                                       .arg(QLatin1String(gnometray::package));
    if (c.tray.icon == TrayKind::None)
        warnings.append({QStringLiteral("no system tray on %1 %2: the service runs and signs, and "
                                        "its icon shows once a tray comes")
                             .arg(c.tray.platform, c.tray.display),
                         fix});
    else
        warnings.append(
            {c.tray.icon == TrayKind::StatusNotifierItem
                 ? QStringLiteral("the icon is a StatusNotifierItem, but no panel shows it: the "
                                  "StatusNotifierWatcher on the session bus has no host")
                 : QStringLiteral("the icon is an XEmbed icon, but the X tray of %1 has gone")
                       .arg(c.tray.display),
             gnomeFix ? fix
                      : QStringLiteral("a panel with a system tray shows it again once it runs; "
                                       "padx42 needs no restart")});
    return warnings;
}

// Some lines depend on the findings. Without an attached pad the open and device node lines are
// left out, outside GNOME its tray line is, and without an answering service so are the lines on
// the pad in use and the active page.
QString deskCheckText(const DeskCheck &c)
{
    QStringList out;
    // A negative width pads on the right: the label and its colon fill 18 places and a space
    // follows, so values start in column 20. The label for the browser policies takes 17 with its
    // colon and fits; one beyond 18 would push its value out of line.
    auto line = [&out](const QString &label, const QString &value) {
        out << QStringLiteral("%1 %2").arg(label + QLatin1Char(':'), -18).arg(value);
    };
    line(QStringLiteral("padx42"), c.version);
    line(QStringLiteral("service"),
         c.service ? QStringLiteral("your padx42 (pid %1) answered on the session bus (%2): its "
                                    "display, tray, pad and page below are its own")
                         .arg(c.service->pid)
                         .arg(QLatin1String(servicebus::name))
                   : QStringLiteral("no padx42 answers on the session bus (%1): the display and "
                                    "tray below are this check's look at the desk")
                         .arg(QLatin1String(servicebus::name)));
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
        // Relies on at least one holder being listed in this state, as first() must not be called
        // on an empty list.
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
    // This line comes back complete with its label, so it goes in without the lambda.
    out << portPlaceLine(c.portPlace);
    line(QStringLiteral("session"), sessionFindingText(c.session));
    // An empty platform has two readings. When the user's own padx42 holds the port, that one has
    // a display though this check reaches none; otherwise the service has none to use.
    QString display = !c.tray.platform.isEmpty()
                          ? QStringLiteral("%1 %2").arg(c.tray.platform, c.tray.display)
                      : c.port.state == PortFinding::HeldByOwnService
                          ? QStringLiteral("none this check can reach; your padx42 runs on its own")
                          : QStringLiteral("none the service can use");
    // Only the first name decides which package is told: one that starts with wayland gives
    // qtwayland5, any other gives the general words.
    if (!c.tray.notInstalled.isEmpty())
        display += QStringLiteral(" (no Qt plugin for %1: %2 is not installed)")
                       .arg(c.tray.notInstalled.join(QStringLiteral(", ")),
                            c.tray.notInstalled.first().startsWith(QLatin1String("wayland"))
                                ? QStringLiteral("qtwayland5")
                                : QStringLiteral("its package"));
    line(QStringLiteral("display"), display);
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
    if (c.tray.icon != TrayKind::None && !c.tray.shown)
        tray += QStringLiteral(", but no host shows it now");
    line(QStringLiteral("system tray"), tray);
    if (c.gnomeTray.state != GnomeTrayFinding::NotGnome)
        line(QStringLiteral("GNOME tray"), gnomeTrayText(c.gnomeTray));
    if (c.service) {
        line(QStringLiteral("pad in use"), c.service->padOpen
                                               ? QStringLiteral("open by your padx42")
                                               : QStringLiteral("not open"));
        // Protocol 0 stands for no active page.
        line(QStringLiteral("active page"),
             c.service->pageProtocol == 0
                 ? QStringLiteral("none")
                 : QStringLiteral("one, on protocol %1").arg(c.service->pageProtocol));
    }
    configLines(c, line);
    sealLines(c, line);
    line(QStringLiteral("log"), c.log);

    // Problems alone settle the result; the warnings are added after it and leave it as it is.
    const QVector<DeskProblem> problems = deskProblems(c);
    if (problems.isEmpty()) {
        out << QStringLiteral("result: signing can work on this desk");
    } else {
        out << QStringLiteral("result: signing cannot work on this desk");
        // Both texts go into one arg() call, so a percent sign followed by a digit in the first is
        // not taken for the marker of the second.
        for (const DeskProblem &p : problems)
            out << QStringLiteral("  problem: %1\n      fix: %2").arg(p.what, p.fix);
    }
    for (const DeskProblem &w : deskWarnings(c))
        out << QStringLiteral("  warning: %1\n      fix: %2").arg(w.what, w.fix);
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}
