/*
 * Drives one real MainWindow through its tray icon, menu and About dialog, and checks that its
 * server holds the port. main() first probes that port and lets it go, then hands over to Qt Test.
 * initTestCase() installs the log recorder before it builds the window, so that messages from the
 * constructor can be checked later. The test functions share that window, its tray icon, the
 * recorded log and a timer that closes modal widgets. They run in order of declaration, and
 * whether the dialog is open carries over from one to the next.
 */
#include "app/about.h"
#include "app/mainwindow.h"
#include "web/config.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMutex>
#include <QMutexLocker>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTextBrowser>
#include <QThread>
#include <QWebSocket>
#include <QtTest>


#include <cstdio>

namespace {
// main() probes this port and createsTheServerOnItsPort() expects it taken, so it must be the one
// the window's server binds. The log line checked there spells the number out as text and has to
// change along with it.
constexpr quint16 kPort = 12349;
const QString kAbout = QStringLiteral("关于...");
const QString kExit = QStringLiteral("退出");

// Every message of the process, from any thread, as its text.
QMutex logMutex;
QStringList logLines;
// The handler that was in place before recordMessage(), which passes messages on to it.
QtMessageHandler defaultHandler = nullptr;

// Records each message, debug ones included, then passes it on. Debug messages are passed on only
// when the environment variable is set, so a normal run stays quiet while the tests can still
// search them.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        // The lock covers the append alone and is released before the other handler runs, so its
        // output does not hold up threads that log meanwhile.
        QMutexLocker lock(&logMutex);
        logLines.append(text);
    }
    if (type != QtDebugMsg || qEnvironmentVariableIsSet("PADX42_TEST_VERBOSE"))
        defaultHandler(type, context, text);
}

// Returns a copy taken under the lock, so a caller can count and filter it while other threads go
// on logging.
QStringList loggedLines()
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

} // namespace

// The tray shell as one process sees it: a never-shown window that owns the tray icon, its menu
// and the About dialog, and bridges pad events to the WebSocket server. One window for the whole
// run, as in the program.
class TestMainWindow : public QObject
{
    Q_OBJECT

    MainWindow *window = nullptr;
    QSystemTrayIcon *tray = nullptr;
    // Were a dialog run modally, the call that opens it would not return: close any modal
    // widget from inside its loop, and count it, for the whole run.
    QTimer modalGuard;
    // Stays 0 as long as no modal widget is found by the timer. Tests read it right after opening
    // the dialog.
    int modalSeen = 0;

    // Searches by type and object name on each call, and gives null when the window has no such
    // child.
    About *about() const { return window->findChild<About *>(QStringLiteral("About")); }
    // Finds a menu entry by its exact label, null if there is none. It relies on the tray having a
    // context menu.
    QAction *action(const QString &text) const
    {
        for (QAction *a : tray->contextMenu()->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // Counts over all widgets of the application, not just the window's children, so a second
    // dialog made without a parent would be counted as well.
    static int visibleAboutDialogs()
    {
        int n = 0;
        for (QWidget *w : QApplication::allWidgets())
            if (qobject_cast<About *>(w) && w->isVisible())
                ++n;
        return n;
    }

private slots:
    void initTestCase()
    {
        // The About dialog is what turns this off; start from the default to see it happen.
        QApplication::setQuitOnLastWindowClosed(true);
        // A modal dialog spins an event loop of its own in which this timer still fires. Closing
        // the dialog ends that loop, the blocked call returns, and the test fails on the count
        // instead of hanging.
        connect(&modalGuard, &QTimer::timeout, this, [this] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                ++modalSeen;
                modal->close();
            }
        });
        modalGuard.start(50);
        // Comes before the window is built, because the listening message and the tray message are
        // looked up in the log afterwards.
        defaultHandler = qInstallMessageHandler(&recordMessage);
        window = new MainWindow(QString::fromLatin1(kServiceConfigPath));
        // When a check fails in initTestCase(), Qt Test runs none of the test functions, so they
        // can use tray without testing it for null.
        tray = window->findChild<QSystemTrayIcon *>();
        QVERIFY(tray);
    }

    void createsTheServerOnItsPort()
    {
        // QStringList::count() compares whole entries, so the message must match in full and have
        // been logged exactly once.
        QCOMPARE(loggedLines().count(QStringLiteral("Chatserver listening on port 12349")), 1);
        QTcpServer other;
        // Listening on a taken port fails. main() found the port free just before the window was
        // made, so a refusal here means that the window's server has it.
        QVERIFY(!other.listen(QHostAddress::LocalHost, kPort));
    }

    void windowIsNeverShown()
    {
        // A plain top-level window: what Qt makes of Qt::Window alone, nothing added or taken.
        QWidget plain;
        plain.setWindowFlags(Qt::Window);
        QCOMPARE(window->windowFlags(), plain.windowFlags());
        QVERIFY(!window->isVisible());
        QVERIFY(window->isHidden());
        // Let the event loop run: nothing queued by the constructor may show it later.
        QTest::qWait(200);
        QVERIFY(!window->isVisible());
        // windowHandle() is null until a native window has been created. Either no such window
        // exists, or it exists and is not visible.
        QVERIFY(!window->windowHandle() || !window->windowHandle()->isVisible());
    }

    // Offscreen, with no session bus: no tray host, so the icon is made, complete, and waits
    // for one (tests/app/trays.sh shows it arriving on real hosts); the log says so once.
    void trayIconIsReadyAndWaitsForATray()
    {
        QCOMPARE(tray->parent(), window);
        QVERIFY(!tray->isVisible());
        // filter() picks entries by substring. Comparing the whole list checks both the full
        // sentence and that it was logged just once.
        QCOMPARE(loggedLines().filter(QStringLiteral("no system tray")),
                 QStringList{QStringLiteral(
                     "no system tray on this desktop; the tray icon is shown once one is there")});
        QCOMPARE(tray->toolTip(), QStringLiteral("PADX 42"));
        QVERIFY(!tray->icon().isNull());
        // With 48 x 48 as the only size, the pixmap requested below is the stored one and not a
        // scaled copy.
        QCOMPARE(tray->icon().availableSizes(), QList<QSize>{QSize(48, 48)});

        // Loaded straight from the resources as the reference. Images in different pixel formats
        // do not compare equal, so both sides are converted to one format before the comparison
        // below.
        const QImage image(QStringLiteral(":/new/sign.png"));
        QVERIFY2(!image.isNull(), "the icon resource is not compiled in");
        QCOMPARE(image.size(), QSize(48, 48));
        QVERIFY(image.hasAlphaChannel());
        // The tray shows that very image, not another one of the same size.
        QCOMPARE(tray->icon().pixmap(48, 48).toImage().convertToFormat(
                     QImage::Format_ARGB32_Premultiplied),
                 image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    }

    void menuEntries_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("separator");
        QTest::addRow("the About entry comes first") << 0 << kAbout << false;
        QTest::addRow("a separator stands between the two entries") << 1 << QString() << true;
        QTest::addRow("the Exit entry comes last") << 2 << kExit << false;
    }
    void menuEntries()
    {
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(bool, separator);

        QMenu *menu = tray->contextMenu();
        QVERIFY(menu);
        // QSystemTrayIcon does not take ownership of its context menu, so the window has to be the
        // parent that deletes it.
        QCOMPARE(menu->parent(), window);
        const QList<QAction *> actions = menu->actions();
        // Checked in each row before at(index), which needs an index from 0 to 2 here.
        QCOMPARE(actions.size(), 3);
        QAction *entry = actions.at(index);
        QCOMPARE(entry->isSeparator(), separator);
        QCOMPARE(entry->text(), text);
        QVERIFY(entry->isEnabled());
        QVERIFY(entry->isVisible());
    }

    void aboutDialogProperties_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QByteArray>("property");
        QTest::addColumn<QVariant>("expected");

        const QString dlg = QStringLiteral("About");
        const QString text = QStringLiteral("textBrowser");
        QTest::addRow("the dialog is 400 x 100")
            << dlg << QByteArray("size") << QVariant(QSize(400, 100));
        QTest::addRow("the dialog cannot shrink")
            << dlg << QByteArray("minimumSize") << QVariant(QSize(400, 100));
        QTest::addRow("the dialog cannot grow")
            << dlg << QByteArray("maximumSize") << QVariant(QSize(400, 100));
        QTest::addRow("the dialog is titled Form")
            << dlg << QByteArray("windowTitle") << QVariant(QStringLiteral("Form"));
        QTest::addRow("the dialog is modeless") << dlg << QByteArray("modal") << QVariant(false);
        QTest::addRow("the text browser covers the dialog")
            << text << QByteArray("geometry") << QVariant(QRect(0, 0, 400, 100));
        QTest::addRow("the text browser cannot shrink")
            << text << QByteArray("minimumSize") << QVariant(QSize(400, 100));
        QTest::addRow("the text browser cannot grow")
            << text << QByteArray("maximumSize") << QVariant(QSize(400, 100));
        QTest::addRow("the text browser takes focus on click only")
            << text << QByteArray("focusPolicy") << QVariant(int(Qt::ClickFocus));
        QTest::addRow("the text browser has a custom context menu")
            << text << QByteArray("contextMenuPolicy") << QVariant(int(Qt::CustomContextMenu));
        QTest::addRow("the text browser uses a 30 pt sans serif font")
            << text << QByteArray("styleSheet")
            << QVariant(QStringLiteral("font: 30pt \"Sans Serif\";"));
        QTest::addRow("the text browser is read-only")
            << text << QByteArray("readOnly") << QVariant(true);
        QTest::addRow("the text browser shows the product name as placeholder")
            << text << QByteArray("placeholderText") << QVariant(QStringLiteral("PADX42 SERVER"));
        QTest::addRow("the text browser holds no text")
            << text << QByteArray("plainText") << QVariant(QString());
    }
    // Reads each property by name through Qt's meta-object system, so one function can check both
    // the dialog and its text browser.
    void aboutDialogProperties()
    {
        QFETCH(QString, object);
        QFETCH(QByteArray, property);
        QFETCH(QVariant, expected);

        QList<About *> dialogs = window->findChildren<About *>();
        // These checks also ensure that about() is not null further down: the one dialog there is
        // bears the name about() looks for.
        QCOMPARE(dialogs.size(), 1);
        QCOMPARE(dialogs.first()->objectName(), QStringLiteral("About"));
        QCOMPARE(dialogs.first()->parent(), window);
        QCOMPARE(dialogs.first()->findChildren<QTextBrowser *>().size(), 1);

        // The cast gives the two branches a common type, since neither About nor QTextBrowser
        // converts to the other.
        QObject *target = object == QLatin1String("About")
                              ? static_cast<QObject *>(about())
                              : about()->findChild<QTextBrowser *>(object);
        QVERIFY2(target, qPrintable(object));
        const QVariant actual = target->property(property.constData());
        // property() returns an invalid QVariant for a name the object does not know, so a
        // misspelt row fails here and not in the comparison.
        QVERIFY2(actual.isValid(), property.constData());
        // An enum property such as focusPolicy may come back as its enum type, which would not
        // compare equal to an int QVariant. Rows that expect an int are therefore compared as
        // numbers.
        if (expected.userType() == QMetaType::Int)
            QCOMPARE(actual.toInt(), expected.toInt());
        else
            QCOMPARE(actual, expected);
    }

    // initTestCase() set this flag to true, so false shows that building the window changed it.
    void programOutlivesItsWindows() { QVERIFY(!QApplication::quitOnLastWindowClosed()); }

    void aboutEntryShowsOneModelessDialog()
    {
        QPointer<About> dialog = about();
        QVERIFY(dialog);
        QVERIFY(!dialog->isVisible());
        QAction *entry = action(kAbout);
        QVERIFY(entry);

        entry->trigger();
        // Had the entry opened the dialog modally, trigger() would have returned only after the
        // timer closed it, and the count would be 1.
        QCOMPARE(modalSeen, 0);
        QVERIFY(dialog->isVisible());
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        // Triggered again while the dialog is open: the same dialog must be reused, with no second
        // one created.
        entry->trigger();
        QCOMPARE(modalSeen, 0);
        QCOMPARE(visibleAboutDialogs(), 1);
        QCOMPARE(window->findChildren<About *>().size(), 1);
        QVERIFY(!window->isVisible());
    }

    void closingTheDialogKeepsTheProgramRunning()
    {
        QPointer<About> dialog = about();
        QVERIFY(dialog);
        // The test before this one leaves the dialog open. Opening it only if needed lets this one
        // run by itself as well.
        if (!dialog->isVisible())
            action(kAbout)->trigger();
        QVERIFY(dialog->isVisible());

        // Close it inside the event loop, as a person would, with the dialog as the last window.
        // Quitting posts the quit event before the 42 below.
        QTimer::singleShot(0, dialog, [dialog] { dialog->close(); });
        // If closing the dialog ended the program, exec() would return 0 well before these 300 ms
        // are over. A result of 42 means that the loop outlived the dialog.
        QTimer::singleShot(300, qApp, [] { QCoreApplication::exit(42); });
        QCOMPARE(QCoreApplication::exec(), 42);

        // The QPointer turns null if the dialog is deleted, so this shows that closing only hid it
        // and the menu entry can show it again.
        QVERIFY(dialog);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(window->findChildren<About *>().size(), 1);

        action(kAbout)->trigger();
        QVERIFY(dialog->isVisible());
        QCOMPARE(visibleAboutDialogs(), 1);
        auto *browser = dialog->findChild<QTextBrowser *>(QStringLiteral("textBrowser"));
        QVERIFY(browser);
        QCOMPARE(browser->placeholderText(), QStringLiteral("PADX42 SERVER"));
        QCOMPARE(browser->toPlainText(), QString());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Form"));
        QCOMPARE(dialog->size(), QSize(400, 100));
        dialog->close();
    }
};

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    {
        // The inner block destroys the probe and so frees the port before the window's server
        // needs it.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, kPort)) {
            std::fprintf(stderr, "SKIP: port %u is in use by another program\n", kPort);
            // Together with the SKIP line, this exit status tells a test runner that the test was
            // skipped and did not fail, since a busy port says nothing about the program.
            return 77;
        }
    }
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
