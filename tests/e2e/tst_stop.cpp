#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <csignal>
#include <memory>

// The service stopped from outside (a log-out, systemctl, a package upgrade, Ctrl+C): the pad is
// told to stop and closed, and every page, the active one and one it refused, is closed with
// 1001 "going away" before the process ends with status 0. A page that saw its connection drop
// (1006) could not tell a stopped service from a broken one.
class TestStop : public QObject
{
    Q_OBJECT

private slots:
    void stopsCleanly_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("activePath");
        QTest::addRow("SIGTERM, a page of the first protocol") << int(SIGTERM) << "/";
        QTest::addRow("SIGTERM, a protocol-2 page") << int(SIGTERM) << "/v2";
        QTest::addRow("SIGINT") << int(SIGINT) << "/";
        QTest::addRow("SIGHUP") << int(SIGHUP) << "/v2";
    }
    void stopsCleanly()
    {
        QFETCH(int, signalNumber);
        QFETCH(QString, activePath);
        Service service;
        QVERIFY2(service.start(), qPrintable(service.log()));
        PadWatch watch;
        QVERIFY(watch.open(service.socketPath()));

        WsClient active;
        QVERIFY(active.open(12349, activePath));
        QTRY_VERIFY(service.log().contains(QLatin1String(" web  login")));
        active.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1}));
        WsClient refused;
        QVERIFY(refused.open(12349, QStringLiteral("/")));

        QVERIFY(::kill(pid_t(service.process.processId()), signalNumber) == 0);
        QVERIFY(service.process.waitForFinished(5000));
        QCOMPARE(service.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process.exitCode(), 0);
        const QString log = service.log();
        QVERIFY2(log.contains(QLatin1String("the service stops: the pad is closed and every "
                                            "page told")),
                 qPrintable(log.right(2000)));
        QVERIFY2(!Service::hasSanitizerReport(log), qPrintable(log.right(4000)));

        for (WsClient *page : {&active, &refused}) {
            QTRY_VERIFY(page->isDisconnected);
            QCOMPARE(page->closeCode, 1001);
            QCOMPARE(page->closeReason, QStringLiteral("going away"));
        }
        // The pad was told to stop, then let go.
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1, 4}));
        QTRY_VERIFY(watch.events.contains(QStringLiteral("released 1")));
    }
};

QTEST_GUILESS_MAIN(TestStop)
#include "tst_stop.moc"
