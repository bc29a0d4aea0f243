/*
 * Works out which Qt platforms a desk can use, and whether GNOME shows tray icons for this user.
 * The platform list passes through filters that keep its order of preference: qtPlatforms
 * proposes, platformsWithDisplay drops what has no display, platformsInstalled what has no plugin.
 * On the GNOME side readGnomeTrayFacts does the slow asking of files, gsettings and the bus;
 * gnomeTrayFinding turns those facts into a state with a detail, which the text and fix functions
 * put into words. The deciding functions work on their arguments alone, so they can be tested
 * without a desktop.
 */
#include "app/deskplatform.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {
// The plugin file of each platform name Qt 5.15 on Debian knows; wayland's comes with qtwayland5.
struct PlatformPlugin
{
    const char *name;
    // The bare file name, as installedPlatformPlugins lists it.
    const char *file;
};
// Names are compared whole, so "wayland-egl" needs a row of its own beside "wayland".
constexpr PlatformPlugin kPlugins[] = {
    {"xcb", "libqxcb.so"},           {"wayland", "libqwayland-generic.so"},
    {"wayland-egl", "libqwayland-egl.so"}, {"offscreen", "libqoffscreen.so"},
    {"minimal", "libqminimal.so"},   {"vnc", "libqvnc.so"},
    {"eglfs", "libqeglfs.so"},       {"linuxfb", "libqlinuxfb.so"},
};

// How long --check waits for gsettings and for GNOME Shell.
constexpr int kAskMs = 3000;

// Returns the value as gsettings prints it, or an empty string when the program is missing, too
// slow or fails. The callers here read an empty string as an empty list or as false.
QString gsettingsGet(const QString &key)
{
    const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (gsettings.isEmpty())
        return {};
    QProcess p;
    p.start(gsettings, {QStringLiteral("get"), QStringLiteral("org.gnome.shell"), key});
    // waitForFinished is also false when the program could not be started. The exit code means
    // something only after a normal exit, hence the order of the tests.
    if (!p.waitForFinished(kAskMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // The process is killed and waited for, so that the QProcess is not destroyed while it
        // still runs. A hanging gsettings can thus take up to twice kAskMs for each key.
        p.kill();
        p.waitForFinished(kAskMs);
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

const QString kEnableCommand =
    QStringLiteral("/usr/bin/gnome-extensions enable %1").arg(QLatin1String(gnometray::uuid));
const QString kForEveryUser = QStringLiteral(
    "for every user of this machine, an administrator sets a dconf default (padx42's "
    "administrator's guide, docs/admin.md: \"GNOME: the tray\")");
} // namespace

QStringList qtPlatforms(const QString &qtQpaPlatform, const QString &sessionType,
                        const QString &currentDesktop, const QString &sessionDesktop)
{
    Q_UNUSED(currentDesktop);
    Q_UNUSED(sessionDesktop);
    // A list set in the environment replaces the choice below; empty parts fall out, so
    // "wayland;;xcb" gives two names.
    if (!qtQpaPlatform.isEmpty())
        return qtQpaPlatform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Qt's default is xcb; a Wayland session puts wayland first. Debian's Qt makes no exception
    // for GNOME (upstream's 5.15 does, and stays on xcb there).
    if (sessionType == QLatin1String("wayland"))
        return {QStringLiteral("wayland"), QStringLiteral("xcb")};
    return {QStringLiteral("xcb")};
}

QStringList platformsWithDisplay(const QStringList &platforms, bool x11Display, bool waylandDisplay)
{
    QStringList kept;
    // Only xcb and the names beginning with "wayland" depend on a display; others, such as "vnc",
    // pass. With DISPLAY set but no Wayland socket, wayland and xcb come down to xcb.
    for (const QString &p : platforms)
        if ((p != QLatin1String("xcb") || x11Display) &&
            (!p.startsWith(QLatin1String("wayland")) || waylandDisplay))
            kept << p;
    return kept;
}

QStringList platformsInstalled(const QStringList &platforms, const QStringList &installedPlugins)
{
    QStringList kept;
    for (const QString &p : platforms) {
        // Only a platform from the table can be called missing. For an unknown name there is no
        // file to look for, so it is kept and Qt decides.
        bool known = false, installed = false;
        for (const PlatformPlugin &plugin : kPlugins)
            if (p == QLatin1String(plugin.name)) {
                known = true;
                installed = installedPlugins.contains(QLatin1String(plugin.file));
            }
        if (!known || installed)
            kept << p;
    }
    return kept;
}

QStringList installedPlatformPlugins()
{
    // The folders of the variable hold the plugins directly, while library paths have them in a
    // "platforms" folder below. runCheckCommand calls this before it creates the QApplication, so
    // nothing here may need one.
    QStringList folders;
    for (const QString &dir : qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH")
                                  .split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir;
    for (const QString &dir : QCoreApplication::libraryPaths())
        folders << dir + QStringLiteral("/platforms");
    // The same file name may come from several folders; that does no harm, as platformsInstalled
    // only asks whether the list contains it.
    QStringList files;
    for (const QString &folder : folders)
        files += QDir(folder).entryList({QStringLiteral("*.so")}, QDir::Files);
    return files;
}

bool isGnomeShellDesktop(const QString &currentDesktop, const QString &sessionDesktop,
                         bool shellOnBus)
{
    // GNOME Shell on the bus is proof enough, whatever the variables say.
    if (shellOnBus)
        return true;
    // Both variables are treated as lists: "ubuntu:GNOME" and "ubuntu" become ubuntu, gnome,
    // ubuntu, which counts as GNOME.
    const QStringList names = (currentDesktop + QLatin1Char(':') + sessionDesktop)
                                  .toLower()
                                  .split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // These must be ruled out before the search for gnome, because such desktops can name GNOME as
    // well: "Budgie:GNOME" is not GNOME Shell.
    for (const char *other : {"budgie", "budgie-desktop", "unity", "pantheon"})
        if (names.contains(QLatin1String(other)))
            return false;
    // The hyphen belongs to the test: "gnome-classic" counts, a longer word that merely begins
    // with gnome does not.
    for (const QString &name : names)
        if (name == QLatin1String("gnome") || name.startsWith(QLatin1String("gnome-")))
            return true;
    return false;
}

GnomeTrayFinding gnomeTrayFinding(const GnomeTrayFacts &f)
{
    using namespace gnometray;
    // The order of the tests is the order of precedence: the first that applies gives the state,
    // and later ones rely on the earlier ones having failed.
    if (!f.gnome)
        return {GnomeTrayFinding::NotGnome, {}};
    if (!f.installedSystemWide && !f.installedForUser)
        return {GnomeTrayFinding::NotInstalled, {}};
    const QString id = QLatin1String(uuid);
    // GNOME Shell's own word first: it knows whether it runs the extension.
    if (f.shellState == Enabled)
        return {GnomeTrayFinding::On, {}};
    if (f.shellState == Error || f.shellState == OutOfDate)
        return {GnomeTrayFinding::Failed,
                f.shellState == OutOfDate
                    ? QStringLiteral("it is not made for this version of GNOME Shell")
                    : f.shellError.isEmpty() ? QStringLiteral("an error")
                                             : f.shellError};
    // Off for this user, or GNOME Shell did not answer: the settings tell which and why.
    if (f.disabledExtensions.contains(id))
        return {GnomeTrayFinding::Off, QStringLiteral("disabled-extensions lists it")};
    if (!f.enabledExtensions.contains(id))
        return {GnomeTrayFinding::Off, QStringLiteral("enabled-extensions does not list it")};
    // The switch turns off only extensions in the user's own folder, so a system-wide copy is not
    // affected. gnomeTrayFix recognises this case by the first words of the detail; change them in
    // both places.
    if (f.userExtensionsDisabled && !f.installedSystemWide)
        return {GnomeTrayFinding::Off,
                QStringLiteral("disable-user-extensions is on, and it is installed only in "
                               "this user's folder")};
    // GNOME Shell answered, but with none of the states handled above, though the settings have
    // the extension on.
    if (f.shellState != Unknown)
        return {GnomeTrayFinding::Off,
                QStringLiteral("on in the settings, but GNOME Shell has not started it")};
    // Reached only when the shell's state is Unknown; the detail says that the answer rests on the
    // settings alone.
    return {GnomeTrayFinding::On, QStringLiteral("by the settings; GNOME Shell did not answer")};
}

QString gnomeTrayStateName(GnomeTrayFinding::State state)
{
    // These words go into the JSON report, where scripts read them. Without a default label, the
    // compiler can warn when a new state is not handled.
    switch (state) {
    case GnomeTrayFinding::NotInstalled:
        return QStringLiteral("not-installed");
    case GnomeTrayFinding::Off:
        return QStringLiteral("off");
    case GnomeTrayFinding::On:
        return QStringLiteral("on");
    case GnomeTrayFinding::Failed:
        return QStringLiteral("failed");
    case GnomeTrayFinding::NotGnome:
        break;
    }
    return QStringLiteral("not-gnome");
}

QString gnomeTrayText(const GnomeTrayFinding &f)
{
    QString text;
    switch (f.state) {
    case GnomeTrayFinding::NotGnome:
        // Returns at once, so no detail is added on other desktops.
        return QStringLiteral("not GNOME");
    case GnomeTrayFinding::NotInstalled:
        text = QStringLiteral("no tray: the AppIndicator extension (%1) is not installed")
                   .arg(QLatin1String(gnometray::package));
        break;
    case GnomeTrayFinding::Off:
        text = QStringLiteral("no tray: the AppIndicator extension is installed, but off for "
                              "this user");
        break;
    case GnomeTrayFinding::On:
        text = QStringLiteral("the AppIndicator extension is on");
        break;
    case GnomeTrayFinding::Failed:
        text = QStringLiteral("no tray: the AppIndicator extension is on, but GNOME Shell could "
                              "not run it");
        break;
    }
    // The detail can be GNOME Shell's own error text. Passing both strings to one arg() call
    // replaces both marks in a single pass, so a "%1" inside that text stays as it is.
    return f.detail.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, f.detail);
}

QString gnomeTrayFix(const GnomeTrayFinding &f)
{
    switch (f.state) {
    case GnomeTrayFinding::NotInstalled:
        return QStringLiteral("install it: /usr/bin/sudo /usr/bin/apt-get install %1; then, as "
                              "this user: %2 (the icon comes within seconds, padx42 needs no "
                              "restart); %3")
            .arg(QLatin1String(gnometray::package), kEnableCommand, kForEveryUser);
    case GnomeTrayFinding::Off:
        // Enabling the extension would not help while the switch for user extensions is on, so
        // this case gets commands of its own: turn the switch off, or install a copy that it does
        // not affect.
        if (f.detail.startsWith(QLatin1String("disable-user-extensions")))
            return QStringLiteral("as this user: /usr/bin/gsettings set org.gnome.shell "
                                  "disable-user-extensions false; or install it for everyone: "
                                  "/usr/bin/sudo /usr/bin/apt-get install %1")
                .arg(QLatin1String(gnometray::package));
        return QStringLiteral("as this user: %1 (the icon comes within seconds, padx42 needs no "
                              "restart); %2")
            .arg(kEnableCommand, kForEveryUser);
    case GnomeTrayFinding::Failed:
        return QStringLiteral("/usr/bin/gnome-extensions info %1 shows GNOME Shell's word on it; "
                              "reinstall it (/usr/bin/sudo /usr/bin/apt-get install --reinstall "
                              "%2) and log in again")
            .arg(QLatin1String(gnometray::uuid), QLatin1String(gnometray::package));
    // Nothing to mend, so the fix is empty.
    case GnomeTrayFinding::NotGnome:
    case GnomeTrayFinding::On:
        break;
    }
    return {};
}

QStringList parseGSettingsStringList(const QString &text)
{
    const QString t = text.trimmed();
    // An empty list is printed with its type in front, because brackets alone would not tell what
    // it is a list of.
    if (t == QLatin1String("@as []"))
        return {};
    // Text without brackets, including the empty string of a failed gsettingsGet, gives an empty
    // list.
    if (!t.startsWith(QLatin1Char('[')) || !t.endsWith(QLatin1Char(']')))
        return {};
    // The ids of extensions hold no quotes; a string with one is left out.
    static const QRegularExpression item(QStringLiteral("'([^'\\\\]*)'"));
    QStringList list;
    // Each match yields the part between the quotes: "['a@b', 'c@d']" gives a@b and c@d.
    for (auto it = item.globalMatch(t); it.hasNext();)
        list << it.next().captured(1);
    return list;
}

GnomeTrayFacts readGnomeTrayFacts(const QDBusConnection &bus)
{
    GnomeTrayFacts f;
    const QString shell = QStringLiteral("org.gnome.Shell");
    // interface() is null without a connection, so it is tested before it is used.
    const bool shellOnBus =
        bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(shell);
    f.gnome = isGnomeShellDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
                                  qEnvironmentVariable("XDG_SESSION_DESKTOP"), shellOnBus);
    // Other desktops stop here and are spared the waits for gsettings and the bus; the remaining
    // facts keep their defaults.
    if (!f.gnome)
        return f;
    const QString tail =
        QStringLiteral("/gnome-shell/extensions/%1/metadata.json").arg(QLatin1String(gnometray::uuid));
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Without the test for an empty home, the path would be looked up from the root of the file
    // system.
    f.installedForUser = !home.isEmpty() && QFileInfo::exists(home + tail);
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // The default that the XDG base directory specification gives for an unset or empty variable.
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    // One folder with the extension is enough; a later one without it does not undo the hit.
    for (const QString &dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        f.installedSystemWide = f.installedSystemWide || QFileInfo::exists(dir + tail);
    f.enabledExtensions = parseGSettingsStringList(gsettingsGet(QStringLiteral("enabled-extensions")));
    f.disabledExtensions =
        parseGSettingsStringList(gsettingsGet(QStringLiteral("disabled-extensions")));
    f.userExtensionsDisabled =
        gsettingsGet(QStringLiteral("disable-user-extensions")) == QLatin1String("true");
    if (shellOnBus) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            shell, QStringLiteral("/org/gnome/Shell"), QStringLiteral("org.gnome.Shell.Extensions"),
            QStringLiteral("GetExtensionInfo"));
        call << QLatin1String(gnometray::uuid);
        // Asking must not start GNOME Shell should it have left the bus since the test above.
        call.setAutoStartService(false);
        // Blocks for at most kAskMs. After an error or a timeout shellState is left untouched, and
        // gnomeTrayFinding has to go by the settings.
        const QDBusMessage reply = bus.call(call, QDBus::Block, kAskMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            // The map arrives still packed in a QDBusArgument and has to be unpacked by the cast.
            const QVariantMap info =
                qdbus_cast<QVariantMap>(reply.arguments().constFirst().value<QDBusArgument>());
            // An empty answer: GNOME Shell does not know the extension.
            if (info.contains(QStringLiteral("state"))) {
                // The state is read as a floating-point number and cut to int, 1.0 becoming 1, so
                // that it can be compared with the constants of gnometray.
                f.shellState = int(info.value(QStringLiteral("state")).toDouble());
                f.shellError = info.value(QStringLiteral("error")).toString();
            }
        }
    }
    return f;
}
