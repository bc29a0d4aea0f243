#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>

// What `padx42 --check` works out of the desktop itself: the Qt platform the service takes, and
// on GNOME, whether the AppIndicator extension gives it a tray. Plain functions over what was
// read, and the reading apart from them.

// The platforms Debian's Qt 5.15 tries for the service, in order, from QT_QPA_PLATFORM,
// XDG_SESSION_TYPE and the desktop's names (XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP): the first
// one that can connect is used. Debian's Qt takes a Wayland session for Wayland on GNOME too
// (upstream Qt 5.15 stays on xcb there). WAYLAND_DISPLAY and DISPLAY choose nothing; they only
// let a platform connect.
QStringList qtPlatforms(const QString &qtQpaPlatform, const QString &sessionType,
                        const QString &currentDesktop, const QString &sessionDesktop);
// Of those, the ones with a display to go to: xcb needs DISPLAY, wayland a Wayland socket; the
// others are kept. Qt would try the rest only to warn on standard error, one by one.
QStringList platformsWithDisplay(const QStringList &platforms, bool x11Display,
                                 bool waylandDisplay);
// Of those, the ones whose plugin is installed (installedPlugins: the file names in Qt's
// platforms folder, e.g. libqxcb.so, libqwayland-generic.so of qtwayland5). A name whose plugin
// file is not known here is kept: Qt looks for it itself.
QStringList platformsInstalled(const QStringList &platforms, const QStringList &installedPlugins);
// The plugin files in the folders Qt loads platforms from (QT_QPA_PLATFORM_PLUGIN_PATH and the
// library paths' platforms/).
QStringList installedPlatformPlugins();

// The tray of GNOME Shell: none of its own; the AppIndicator extension gives it one.
namespace gnometray {
constexpr char uuid[] = "ubuntu-appindicators@ubuntu.com";
constexpr char package[] = "gnome-shell-extension-appindicator";
// What GNOME Shell's org.gnome.Shell.Extensions says of an extension's state.
enum ShellState { Unknown = -1, Enabled = 1, Disabled = 2, Error = 3, OutOfDate = 4,
                  Initialized = 6 };
} // namespace gnometray

struct GnomeTrayFinding
{
    enum State {
        NotGnome,     // not a GNOME desktop: nothing to say
        NotInstalled, // the extension is not installed
        Off,          // installed, not on for this user
        On,           // installed and on
        Failed,       // on in the settings, but GNOME Shell could not run it
    };
    State state = NotGnome;
    QString detail; // why, in a few words: which setting, or GNOME Shell's error
};

// The inputs as read: whether this is GNOME (the desktop's name, or GNOME Shell on the bus),
// whether the extension is installed for everyone (systemWide) or in this user's folder, the
// user's org.gnome.shell settings, and GNOME Shell's own word when it answers.
struct GnomeTrayFacts
{
    bool gnome = false;
    bool installedSystemWide = false;
    bool installedForUser = false;
    QStringList enabledExtensions;
    QStringList disabledExtensions;
    bool userExtensionsDisabled = false; // disable-user-extensions
    int shellState = gnometray::Unknown;
    QString shellError;
};

// Whether the desktop is GNOME Shell's: GNOME Shell on the session bus, or GNOME among the
// desktop's names (XDG_CURRENT_DESKTOP, XDG_SESSION_DESKTOP) of no desktop that only builds on
// GNOME with a panel and tray of its own (Budgie's "Budgie:GNOME", Unity, Pantheon).
bool isGnomeShellDesktop(const QString &currentDesktop, const QString &sessionDesktop,
                         bool shellOnBus);

GnomeTrayFinding gnomeTrayFinding(const GnomeTrayFacts &facts);
// "not-gnome", "not-installed", "off", "on", "failed": the words of --json.
QString gnomeTrayStateName(GnomeTrayFinding::State state);
// The line of the text report, and the fix for a GNOME without a working extension.
QString gnomeTrayText(const GnomeTrayFinding &finding);
QString gnomeTrayFix(const GnomeTrayFinding &finding);

// A string list as gsettings prints it: "['a', 'b']", "@as []". Anything else: empty.
QStringList parseGSettingsStringList(const QString &text);

// Reads the facts: the environment, the extension's folders, `gsettings get`, and GNOME Shell on
// the bus.
GnomeTrayFacts readGnomeTrayFacts(const QDBusConnection &bus);
