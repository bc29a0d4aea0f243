/*
 * Drives a real MainWindow under X11 and looks at the balloon Qt puts on the screen. Most tests
 * call the window's activation slot by name, and one emits the tray icon's own signal to prove
 * that the two are connected. The balloon is then found among the application's top-level widgets
 * and its labels are read. One window and its tray icon, set up in initTestCase, serve all tests,
 * so cleanup hides what a row left behind. main ends with a skip message when the platform or the
 * tray is missing.
 */
#include "app/mainwindow.h"
#include "web/config.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QtTest>

#include <cstdio>

namespace {
const QString kTitle = QStringLiteral("server-42");
const QString kText = QStringLiteral("欢迎使用此程序");

// Qt's own balloon on X11 is a top-level widget of this class, one at a time.
QList<QWidget *> visibleBalloons()
{
    // The balloon's class is private to Qt, so it is known here by its class name. Hidden ones are
    // left out, because cleanup hides balloons without deleting them.
    QList<QWidget *> balloons;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible())
            balloons.append(w);
    return balloons;
}

// QImage's comparison also looks at the format, so both sides are brought to the same one before
// their pixels are compared.
QImage pixmapImage(const QPixmap &pixmap)
{
    return pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
} // namespace

Q_DECLARE_METATYPE(QSystemTrayIcon::ActivationReason)

// Which activations of the tray icon show the welcome balloon. Needs an X server with a tray
// host (the tray icon must dock for Qt to show balloons at all); run it through desktop_run.sh.
class TestTrayBalloon : public QObject
{
    Q_OBJECT

    MainWindow *window = nullptr;
    // Belongs to the window and is looked up among its children in initTestCase.
    QSystemTrayIcon *tray = nullptr;

    // The call goes through the meta-object, so the slot need not be public. It returns false when
    // no slot has this name and argument type, which is why callers wrap it in QVERIFY: a renamed
    // slot fails the test and does not pass for "no balloon".
    bool activate(QSystemTrayIcon::ActivationReason reason)
    {
        return QMetaObject::invokeMethod(window, "on_activatedSysTrayIcon",
                                         Q_ARG(QSystemTrayIcon::ActivationReason, reason));
    }

    // The balloon's title, text and icon, read from its labels.
    static void checkWelcome(QWidget *balloon)
    {
        QStringList texts;
        const QLabel *iconLabel = nullptr;
        // The labels carry no names, so they are told apart by content: one with text gives a
        // title or a body, one with a pixmap is the icon.
        for (QLabel *label : balloon->findChildren<QLabel *>()) {
            if (!label->text().isEmpty())
                texts.append(label->text());
            if (!label->pixmap(Qt::ReturnByValue).isNull())
                iconLabel = label;
        }
        // A failed check returns from this function only, not from the test that called it, so the
        // callers do it last.
        QVERIFY2(texts.contains(kTitle), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY2(texts.contains(kText), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.indexOf(kTitle) < texts.indexOf(kText));

        QVERIFY2(iconLabel, "the balloon shows no icon");
        const QPixmap shown = iconLabel->pixmap(Qt::ReturnByValue);
        QStyle *style = QApplication::style();
        // The reference icons are drawn at the size of the shown one, since images of different
        // sizes would not compare equal.
        const QImage information =
            pixmapImage(style->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(shown.size()));
        const QImage warning =
            pixmapImage(style->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(shown.size()));
        // If the style drew both icons alike, the comparison below could not tell an information
        // balloon from a warning.
        QVERIFY2(information != warning, "the style draws the information and warning alike");
        QCOMPARE(pixmapImage(shown), information);
    }

private slots:
    // Runs once, before the other tests, and a failure here keeps them from running with a null
    // tray.
    void initTestCase()
    {
        window = new MainWindow(QString::fromLatin1(kServiceConfigPath));
        tray = window->findChild<QSystemTrayIcon *>();
        QVERIFY(tray);
        // Balloons are shown only once the icon has docked in the tray.
        QTRY_VERIFY_WITH_TIMEOUT(!tray->geometry().isEmpty(), 10000);
    }

    // activationReasons starts by requiring that no balloon is visible, so each row depends on
    // this.
    void cleanup()
    {
        for (QWidget *balloon : visibleBalloons())
            balloon->hide();
    }

    // showsWelcome tells whether this activation itself brings a balloon. With balloonUpBefore
    // true and showsWelcome false, the earlier balloon must still be there afterwards.
    void activationReasons_data()
    {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<bool>("balloonUpBefore");
        QTest::addColumn<bool>("showsWelcome");

        using R = QSystemTrayIcon;
        QTest::addRow("a single click shows the welcome balloon") << R::Trigger << false << true;
        QTest::addRow("a single click while the balloon is up shows it anew")
            << R::Trigger << true << true;
        QTest::addRow("a context click shows no balloon") << R::Context << false << false;
        QTest::addRow("a double click shows no balloon") << R::DoubleClick << false << false;
        QTest::addRow("a middle click shows no balloon") << R::MiddleClick << false << false;
        QTest::addRow("an unknown activation shows no balloon") << R::Unknown << false << false;
        QTest::addRow("a context click leaves the balloon that is up alone")
            << R::Context << true << false;
        QTest::addRow("a double click leaves the balloon that is up alone")
            << R::DoubleClick << true << false;
        QTest::addRow("a middle click leaves the balloon that is up alone")
            << R::MiddleClick << true << false;
    }
    void activationReasons()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(bool, balloonUpBefore);
        QFETCH(bool, showsWelcome);

        QVERIFY(visibleBalloons().isEmpty());
        // A QPointer turns null when its widget is deleted, which tells a replaced balloon from a
        // kept one. A raw pointer would dangle, and a new balloon could even get the same address.
        QPointer<QWidget> before;
        if (balloonUpBefore) {
            QVERIFY(activate(QSystemTrayIcon::Trigger));
            QCOMPARE(visibleBalloons().size(), 1);
            before = visibleBalloons().first();
        }

        // The balloon, if any, is shown from inside the call.
        QVERIFY(activate(reason));
        const QList<QWidget *> balloons = visibleBalloons();
        if (showsWelcome) {
            QCOMPARE(balloons.size(), 1);
            // Shown anew: Qt replaces the balloon that was up by a new one.
            if (balloonUpBefore)
                QVERIFY(before.isNull());
            checkWelcome(balloons.first());
        } else if (balloonUpBefore) {
            QVERIFY2(before, "the balloon that was up went away");
            // One visible balloon is not enough here: it must be the same widget as before, not a
            // new one with the same text.
            QCOMPARE(balloons, QList<QWidget *>{before.data()});
        } else {
            QCOMPARE(balloons.size(), 0);
        }
    }

    // The balloon is a short greeting (Qt's default would keep it up for ten seconds), and
    // every further click brings it back.
    void balloonGoesByItselfAndComesBackOnTheNextClick()
    {
        QVERIFY(activate(QSystemTrayIcon::Trigger));
        QCOMPARE(visibleBalloons().size(), 1);
        // The wait keeps the event loop running, so the balloon's timer can fire. The limit of
        // 6000 ms lies below Qt's ten seconds, so a balloon left at that default would fail here.
        QTRY_VERIFY_WITH_TIMEOUT(visibleBalloons().isEmpty(), 6000);
        QVERIFY(activate(QSystemTrayIcon::Trigger));
        QCOMPARE(visibleBalloons().size(), 1);
        checkWelcome(visibleBalloons().first());
    }

    void activationSignalIsConnected_data()
    {
        QTest::addColumn<QSystemTrayIcon::ActivationReason>("reason");
        QTest::addColumn<bool>("showsWelcome");
        QTest::addRow("the tray's single click reaches the window")
            << QSystemTrayIcon::Trigger << true;
        QTest::addRow("the tray's context click brings no balloon")
            << QSystemTrayIcon::Context << false;
    }
    // activate() calls the slot directly and would pass even if the signal were connected to
    // nothing. This test goes through the connection.
    void activationSignalIsConnected()
    {
        QFETCH(QSystemTrayIcon::ActivationReason, reason);
        QFETCH(bool, showsWelcome);
        emit tray->activated(reason);
        // Checked right after the emit, with no wait, so the slot has to run and show the balloon
        // within the emit.
        QCOMPARE(visibleBalloons().size(), showsWelcome ? 1 : 0);
    }
};

// Written by hand in place of QTEST_MAIN, because the checks must come between creating the
// application and running the tests.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The platform name is known only once the application object exists.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "SKIP: needs an X server (QT_QPA_PLATFORM=xcb), not %s\n",
                     qPrintable(QGuiApplication::platformName()));
        return 77;
    }
    // Without a tray the icon could not dock, and initTestCase would wait its full 10000 ms and
    // then fail instead of skipping.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "SKIP: no system tray on display %s\n",
                     qgetenv("DISPLAY").constData());
        return 77;
    }
    TestTrayBalloon test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_trayballoon.moc"
