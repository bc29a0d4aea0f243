#include "capture/capturesession.h"
#include "pad/padconnection.h"

#include <QtTest>

namespace {

// What the session did, in order: "sign N" (the start's sign command), "drain", and each debug
// line it logged, with the start the reader had marked taken when it logged it.
QStringList *steps = nullptr;
PadRequests *watched = nullptr;

void record(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (steps)
        steps->append(QStringLiteral("log %1 (taken %2)")
                          .arg(text)
                          .arg(watched ? watched->startTaken.load() : 0));
}

} // namespace

// The reader's line for a start it served: after the sign command and the drop of what was
// queued before it, never before, so that whoever waits for the line to play on the pad loses
// nothing to the drop.
class TestCaptureSession : public QObject
{
    Q_OBJECT

private slots:
    void startServedLineFollowsTheDrain_data()
    {
        QTest::addColumn<int>("queued");
        QTest::addRow("nothing was queued") << 0;
        QTest::addRow("three reports were queued before the command") << 3;
        QTest::addRow("a pad that flooded: the drain's bound") << 128;
    }
    void startServedLineFollowsTheDrain()
    {
        QFETCH(int, queued);
        QStringList seen;
        PadRequests requests;
        CaptureSession::Hooks hooks;
        hooks.startSign = [&](uint32_t start) {
            seen.append(QStringLiteral("sign %1").arg(start));
        };
        hooks.drain = [&] {
            seen.append(QStringLiteral("drain"));
            return queued;
        };
        CaptureSession session(requests, std::move(hooks));
        steps = &seen;
        watched = &requests;
        const QtMessageHandler previous = qInstallMessageHandler(record);

        requests.restart.store(7);
        requests.signing.store(3);
        QVERIFY(session.serveRequests());
        // A start again within the signing is a start of its own, with a line of its own.
        requests.restart.store(8);
        QVERIFY(session.serveRequests());
        // The end serves no start: no sign command, no drop, no line.
        requests.signing.store(0);
        QVERIFY(session.serveRequests());
        // A page's clear drops what was queued too, but is no start.
        requests.clearCanvas.store(true);
        session.serveRequests();

        qInstallMessageHandler(previous);
        steps = nullptr;
        watched = nullptr;
        const QString line = QStringLiteral(
            "log start %1 served: the sign command sent, %2 reports queued before it dropped "
            "(taken %1)");
        QCOMPARE(seen, (QStringList{QStringLiteral("sign 7"), QStringLiteral("drain"),
                                    line.arg(7).arg(queued), QStringLiteral("sign 8"),
                                    QStringLiteral("drain"), line.arg(8).arg(queued),
                                    QStringLiteral("drain")}));
    }
};

QTEST_GUILESS_MAIN(TestCaptureSession)
#include "tst_capturesession.moc"
