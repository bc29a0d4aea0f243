/*
 * Checks, table by table, the plain functions that work out a desk's Qt platforms and GNOME tray
 * state from values passed in. Every test is a pair: the slot ending in _data fills a table, and
 * QtTest then runs the slot of the same name once for each row, which fetches the columns by name
 * and compares. The platform tests follow a list as it is chosen, then cut down by display, then
 * by installed plugin. The tray test goes furthest: it carries one finding on through the
 * warnings, the text report and the JSON report.
 */
#include "app/deskcheck.h"
#include "app/deskplatform.h"
#include "tests/app/deskfixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// addColumn and QFETCH carry a cell by its meta type, so a table can't hold this struct without
// the declaration. It has to stand outside the class and before the first use.
Q_DECLARE_METATYPE(GnomeTrayFacts)

// What --check works out of the desktop itself, over hand-made facts: the Qt platform Debian's
// Qt takes, and GNOME's tray; no display, no bus, no GNOME Shell.
class TestDeskPlatform : public QObject
{
    Q_OBJECT

private slots:
    void platformAsQtPicksIt_data()
    {
        // A row streams its cells in the order the columns are added here, and with the same
        // types. QtTest asserts on a cell of another type, so a QStringList cell can't be given as
        // a bare string literal.
        QTest::addColumn<QString>("qtQpaPlatform");
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<QString>("currentDesktop");
        QTest::addColumn<QStringList>("expected");
        // The expected value is a whole list in order of preference: QCOMPARE on QStringList fails
        // on a different order as well as on a missing entry.
        const QStringList xcb{QStringLiteral("xcb")};
        const QStringList wayland{QStringLiteral("wayland"), QStringLiteral("xcb")};
        // addRow takes its name as a printf format, so a percent sign in a row name would have to
        // be doubled.
        QTest::addRow("nothing set: Qt's default, xcb")
            << QString() << QString() << QString() << xcb;
        QTest::addRow("an X11 session") << QString() << QStringLiteral("x11") << QString() << xcb;
        QTest::addRow("a Wayland session: wayland, then xcb (Xwayland)")
            << QString() << QStringLiteral("wayland") << QStringLiteral("sway") << wayland;
        QTest::addRow("a Wayland session of KDE")
            << QString() << QStringLiteral("wayland") << QStringLiteral("KDE") << wayland;
        // Debian's Qt: upstream's 5.15 would stay on xcb here.
        QTest::addRow("GNOME on Wayland: wayland, then xcb, as Debian's Qt does")
            << QString() << QStringLiteral("wayland") << QStringLiteral("ubuntu:GNOME") << wayland;
        // Together with the row above, this shows that the session type decides and not the
        // desktop: GNOME gives wayland, xcb under a wayland session but xcb alone under x11.
        QTest::addRow("GNOME on X11") << QString() << QStringLiteral("x11")
                                      << QStringLiteral("GNOME") << xcb;
        QTest::addRow("a tty session") << QString() << QStringLiteral("tty") << QString() << xcb;
        // The variable overrides an x11 session and gets no fallback added: "wayland" gives just
        // wayland, where a Wayland session would give wayland, xcb.
        QTest::addRow("QT_QPA_PLATFORM wins")
            << QStringLiteral("wayland") << QStringLiteral("x11") << QString()
            << QStringList{QStringLiteral("wayland")};
        // The value is split at the semicolon with its order kept, so "wayland;xcb" becomes the
        // two entries wayland and xcb.
        QTest::addRow("QT_QPA_PLATFORM with fallbacks")
            << QStringLiteral("wayland;xcb") << QString() << QStringLiteral("GNOME") << wayland;
    }
    void platformAsQtPicksIt()
    {
        QFETCH(QString, qtQpaPlatform);
        QFETCH(QString, sessionType);
        QFETCH(QString, currentDesktop);
        QFETCH(QStringList, expected);
        // The desktop's name goes in as the third argument here and as the fourth below, with the
        // other one empty, so each row is checked by both routes. A failed QCOMPARE leaves the
        // function, so the second runs only if the first holds.
        QCOMPARE(qtPlatforms(qtQpaPlatform, sessionType, currentDesktop, QString()), expected);
        // XDG_SESSION_DESKTOP counts as XDG_CURRENT_DESKTOP does.
        QCOMPARE(qtPlatforms(qtQpaPlatform, sessionType, QString(), currentDesktop), expected);
    }

    void platformsWithADisplay_data()
    {
        QTest::addColumn<QStringList>("platforms");
        QTest::addColumn<bool>("x11");
        QTest::addColumn<bool>("wayland");
        QTest::addColumn<QStringList>("expected");
        const QStringList both{QStringLiteral("wayland"), QStringLiteral("xcb")};
        // The two flags say which displays are there. The result is the input list less what can't
        // be shown, with the order of the rest unchanged.
        QTest::addRow("both displays: both, in order") << both << true << true << both;
        QTest::addRow("no Wayland socket: xcb")
            << both << true << false << QStringList{QStringLiteral("xcb")};
        QTest::addRow("no DISPLAY: wayland")
            << both << false << true << QStringList{QStringLiteral("wayland")};
        QTest::addRow("neither: none") << both << false << false << QStringList();
        // X11 is there and Wayland is not, so wayland-egl is dropped and nothing is put in its
        // place: the result is empty although an X11 display exists.
        QTest::addRow("wayland-egl is Wayland's too")
            << QStringList{QStringLiteral("wayland-egl")} << true << false << QStringList();
        // Both flags are false, yet vnc stays: only platforms known to need one of the two
        // displays are taken out.
        QTest::addRow("a platform without a display is kept")
            << QStringList{QStringLiteral("vnc")} << false << false
            << QStringList{QStringLiteral("vnc")};
    }
    void platformsWithADisplay()
    {
        QFETCH(QStringList, platforms);
        QFETCH(bool, x11);
        QFETCH(bool, wayland);
        QFETCH(QStringList, expected);
        QCOMPARE(platformsWithDisplay(platforms, x11, wayland), expected);
    }

    // Qt passes over a platform whose plugin is not installed: wayland without qtwayland5.
    void platformsWithAPlugin_data()
    {
        QTest::addColumn<QStringList>("platforms");
        QTest::addColumn<QStringList>("plugins");
        QTest::addColumn<QStringList>("expected");
        const QStringList both{QStringLiteral("wayland"), QStringLiteral("xcb")};
        // Plugins are given as file names, platforms as the names Qt takes, so the function has to
        // match xcb to libqxcb.so. The offscreen and minimal plugins are there to show that an
        // installed plugin nobody asked for adds nothing to the result.
        const QStringList debian{QStringLiteral("libqxcb.so"), QStringLiteral("libqoffscreen.so"),
                                 QStringLiteral("libqminimal.so")};
        const QStringList withWayland =
            QStringList(debian) << QStringLiteral("libqwayland-generic.so")
                                << QStringLiteral("libqwayland-egl.so");
        QTest::addRow("qtwayland5 installed: both") << both << withWayland << both;
        QTest::addRow("without qtwayland5: xcb")
            << both << debian << QStringList{QStringLiteral("xcb")};
        QTest::addRow("wayland-egl without its plugin")
            << QStringList{QStringLiteral("wayland-egl"), QStringLiteral("xcb")} << debian
            << QStringList{QStringLiteral("xcb")};
        // No file in the list matches this name, and still it stays, whereas wayland is dropped in
        // the row above it. A name the function doesn't know is left for Qt to settle.
        QTest::addRow("a platform of another plugin folder is kept: Qt looks for it")
            << QStringList{QStringLiteral("someone-elses")} << debian
            << QStringList{QStringLiteral("someone-elses")};
        // An empty plugin list is taken at its word: even xcb goes, and the result is an empty
        // list, not a default.
        QTest::addRow("no plugin at all: none") << both << QStringList() << QStringList();
    }
    void platformsWithAPlugin()
    {
        QFETCH(QStringList, platforms);
        QFETCH(QStringList, plugins);
        QFETCH(QStringList, expected);
        QCOMPARE(platformsInstalled(platforms, plugins), expected);
    }

    // The whole JSON report, field by field, as scripts read it: once with every finding there
    // is, once for a bare desk, whose pad and udev rule have nothing more to tell.
    void gnomeTray_data()
    {
        QTest::addColumn<GnomeTrayFacts>("facts");
        QTest::addColumn<QString>("state");
        // An empty cell here or in the fix column is a claim too: the test then wants the
        // finding's own text to be empty, not merely unchecked.
        QTest::addColumn<QString>("detail"); // a phrase of it
        QTest::addColumn<QString>("fix");    // a phrase of it; empty: none
        const QString id = QStringLiteral("ubuntu-appindicators@ubuntu.com");
        const QString enable = QStringLiteral("/usr/bin/gnome-extensions enable "
                                              "ubuntu-appindicators@ubuntu.com");
        // The rows share this one object, changed step by step. Each row stores a copy as it
        // stands at that moment, so a later change doesn't reach back, but moving or removing a
        // step changes the facts of the rows after it.
        GnomeTrayFacts f;
        QTest::addRow("not GNOME") << f << QStringLiteral("not-gnome") << QString() << QString();
        f.gnome = true;
        QTest::addRow("GNOME as Debian installs it: not installed")
            << f << QStringLiteral("not-installed") << QString()
            << QStringLiteral("/usr/bin/sudo /usr/bin/apt-get install "
                              "gnome-shell-extension-appindicator; then, as this user: ") +
                   enable;
        f.installedSystemWide = true;
        f.shellState = gnometray::Initialized;
        QTest::addRow("installed, off for every user (enabled-extensions is @as [])")
            << f << QStringLiteral("off") << QStringLiteral("enabled-extensions does not list it")
            << enable;
        // Same settings as the row before, still off. What changes is the fix, which must now
        // speak of a dconf default.
        f.shellState = gnometray::Unknown;
        QTest::addRow("installed, off, GNOME Shell not on the bus")
            << f << QStringLiteral("off") << QStringLiteral("enabled-extensions does not list it")
            << QStringLiteral("dconf default");
        // The id is in both lists at once, and the detail has to name disabled-extensions, the
        // list that decided it.
        f.enabledExtensions = QStringList{id};
        f.disabledExtensions = QStringList{id};
        QTest::addRow("enabled and disabled: disabled wins")
            << f << QStringLiteral("off") << QStringLiteral("disabled-extensions lists it")
            << enable;
        f.disabledExtensions.clear();
        QTest::addRow("enabled in the settings, GNOME Shell not on the bus: on by them")
            << f << QStringLiteral("on") << QStringLiteral("by the settings") << QString();
        // Once GNOME Shell itself reports the extension as enabled, the detail must be empty: "by
        // the settings" belongs to the rows where its state is unknown.
        f.shellState = gnometray::Enabled;
        QTest::addRow("on: GNOME Shell runs it") << f << QStringLiteral("on") << QString()
                                                 << QString();
        // The settings no longer list the extension, but the shell state is still Enabled, so the
        // result stays on.
        f.enabledExtensions.clear();
        QTest::addRow("GNOME Shell's word over the settings")
            << f << QStringLiteral("on") << QString() << QString();
        f.enabledExtensions = QStringList{id};
        // The settings say on and the shell says Error: the shell wins again, and its error text
        // has to turn up in the detail.
        f.shellState = gnometray::Error;
        f.shellError = QStringLiteral("TypeError: x is undefined");
        QTest::addRow("on, but GNOME Shell could not run it")
            << f << QStringLiteral("failed") << QStringLiteral("TypeError: x is undefined")
            << QStringLiteral("gnome-extensions info");
        f.shellState = gnometray::OutOfDate;
        QTest::addRow("out of date for this GNOME Shell")
            << f << QStringLiteral("failed") << QStringLiteral("not made for this version")
            << QStringLiteral("--reinstall");
        // The same shell state as in the row "installed, off for every user", but now the settings
        // list the id. Both come out as off, so the detail is what tells the two causes apart.
        f.shellState = gnometray::Initialized;
        QTest::addRow("on in the settings, not started by GNOME Shell")
            << f << QStringLiteral("off") << QStringLiteral("GNOME Shell has not started it")
            << enable;
        // Starts afresh, so that no shell state, error text or system-wide install from the rows
        // above carries over into those for a user's own folder.
        f = GnomeTrayFacts();
        f.gnome = true;
        f.installedForUser = true;
        f.enabledExtensions = QStringList{id};
        f.userExtensionsDisabled = true;
        QTest::addRow("only in the user's folder, user extensions off")
            << f << QStringLiteral("off") << QStringLiteral("disable-user-extensions")
            << QStringLiteral("disable-user-extensions false");
        // disable-user-extensions holds back only what is in a user's folder, and only when on.
        f.userExtensionsDisabled = false;
        QTest::addRow("only in the user's folder, user extensions on: on by the settings")
            << f << QStringLiteral("on") << QStringLiteral("by the settings") << QString();
        // Moves the install from the user's folder to the system and turns the switch back on: the
        // same switch that gave off above must leave this one on.
        f.installedForUser = false;
        f.installedSystemWide = true;
        f.userExtensionsDisabled = true;
        QTest::addRow("installed for everyone, user extensions off: on by the settings")
            << f << QStringLiteral("on") << QStringLiteral("by the settings") << QString();
    }
    void gnomeTray()
    {
        QFETCH(GnomeTrayFacts, facts);
        QFETCH(QString, state);
        QFETCH(QString, detail);
        QFETCH(QString, fix);
        const GnomeTrayFinding finding = gnomeTrayFinding(facts);
        // The state is compared by its name, the same string that the JSON check at the end
        // expects, so one column covers both.
        QCOMPARE(gnomeTrayStateName(finding.state), state);
        if (detail.isEmpty())
            QCOMPARE(finding.detail, QString());
        else
            QVERIFY2(finding.detail.contains(detail), qPrintable(finding.detail));
        if (fix.isEmpty())
            QCOMPARE(gnomeTrayFix(finding), QString());
        else
            QVERIFY2(gnomeTrayFix(finding).contains(fix), qPrintable(gnomeTrayFix(finding)));

        // On a desk with no tray, the warning's fix is the extension's, and the report names
        // the state on a line of its own.
        DeskCheck d = goodDesk();
        // With the icon gone, the desk built by goodDesk must give exactly one warning, whatever
        // the GNOME finding is, even when that finding is on or not-gnome.
        d.tray.icon = TrayKind::None;
        d.gnomeTray = finding;
        const QVector<DeskProblem> warnings = deskWarnings(d);
        // Also guards the reads of warnings[0] below: on a failure QCOMPARE returns before they
        // are reached.
        QCOMPARE(warnings.size(), 1);
        // A finding without a fix of its own, such as not-gnome or on, still leaves the warning
        // with advice: it then has to name the extension's package.
        if (!fix.isEmpty())
            QCOMPARE(warnings[0].fix, gnomeTrayFix(finding));
        else
            QVERIFY(warnings[0].fix.contains(QLatin1String("gnome-shell-extension-appindicator")));
        const QString text = deskCheckText(d);
        // The leading newline ties the label to the start of a line, and the spaces after it are
        // part of the match, so a change to the report's column width fails here. On a desk that
        // isn't GNOME the line must be absent.
        QCOMPARE(text.contains(QLatin1String("\nGNOME tray:        ")),
                 finding.state != GnomeTrayFinding::NotGnome);
        // Unlike the text report, the JSON names the state in every case, not-gnome included. A
        // missing key would read as an undefined value, which equals no string, so it fails as
        // well.
        const QJsonObject json = QJsonDocument::fromJson(deskCheckJson(d)).object();
        QCOMPARE(json.value(QLatin1String("gnomeTray")).toObject().value(QLatin1String("state")),
                 QJsonValue(state));
    }

    void gnomeShellDesktop_data()
    {
        QTest::addColumn<QString>("currentDesktop");
        QTest::addColumn<QString>("sessionDesktop");
        QTest::addColumn<bool>("shellOnBus");
        QTest::addColumn<bool>("expected");
        QTest::addRow("Debian's GNOME") << QStringLiteral("GNOME") << QStringLiteral("gnome")
                                        << false << true;
        QTest::addRow("Ubuntu's") << QStringLiteral("ubuntu:GNOME") << QString() << false << true;
        QTest::addRow("GNOME Classic") << QStringLiteral("GNOME-Classic:GNOME") << QString()
                                       << false << true;
        // With no current desktop set, the session's name is enough, and "gnome-xorg" counts
        // although it is not plain "gnome".
        QTest::addRow("the session's name only") << QString() << QStringLiteral("gnome-xorg")
                                                 << false << true;
        // GNOME is one of the entries here, as in "ubuntu:GNOME", yet the answer is no: Budgie in
        // the list outweighs it.
        QTest::addRow("Budgie builds on GNOME, with a tray of its own")
            << QStringLiteral("Budgie:GNOME") << QString() << false << false;
        QTest::addRow("Unity") << QStringLiteral("Unity:Unity7:ubuntu") << QString() << false
                               << false;
        QTest::addRow("KDE") << QStringLiteral("KDE") << QStringLiteral("plasma") << false << false;
        // Rules out a plain substring search: "X-Gnomeish" holds the letters, but no entry of the
        // list is GNOME.
        QTest::addRow("a name that merely holds gnome")
            << QStringLiteral("X-Gnomeish") << QString() << false << false;
        // With both names empty the bus decides: the same empty names give true here and false in
        // the next row.
        QTest::addRow("nothing set, GNOME Shell on the bus (the check over ssh with the bus)")
            << QString() << QString() << true << true;
        QTest::addRow("nothing set") << QString() << QString() << false << false;
    }
    void gnomeShellDesktop()
    {
        QFETCH(QString, currentDesktop);
        QFETCH(QString, sessionDesktop);
        QFETCH(bool, shellOnBus);
        QFETCH(bool, expected);
        QCOMPARE(isGnomeShellDesktop(currentDesktop, sessionDesktop, shellOnBus), expected);
    }

    void gsettingsList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        // GSettings prints values as GVariant text, where an empty array carries its type: "@as"
        // marks an array of strings. The prefix must not end up as an entry.
        QTest::addRow("none, as Debian sets it") << QStringLiteral("@as []") << QStringList();
        QTest::addRow("an empty list") << QStringLiteral("[]") << QStringList();
        // The input ends in a newline, as a command's output does. The entry has to come out
        // without it, and without quotes or brackets.
        QTest::addRow("one") << QStringLiteral("['ubuntu-appindicators@ubuntu.com']\n")
                             << QStringList{QStringLiteral("ubuntu-appindicators@ubuntu.com")};
        QTest::addRow("several")
            << QStringLiteral("['a@b.org', 'ubuntu-appindicators@ubuntu.com']")
            << QStringList{QStringLiteral("a@b.org"), QStringLiteral("ubuntu-appindicators@ubuntu.com")};
        // An error message in place of a value gives an empty list, so a caller can't tell it from
        // a list with no entries.
        QTest::addRow("not a list: nothing") << QStringLiteral("No such schema") << QStringList();
        QTest::addRow("nothing: nothing") << QString() << QStringList();
    }
    void gsettingsList()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(parseGSettingsStringList(text), expected);
    }
};

QTEST_GUILESS_MAIN(TestDeskPlatform)
#include "tst_deskplatform.moc"
