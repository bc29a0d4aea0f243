#include "tests/common/firstfailure.h"
#include "tests/common/procstats.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <memory>

namespace {
const quint16 kPort = 12349;
// Bounds for waits that end as soon as what they wait for happens.
const int kReplyMs = 10000;
// The pad's "closed", which the service has caused before the page saw its connection close.
const int kClosedMs = 2000;

// Where in a page's life the pad is pulled out.
enum class Step {
    BeforeFirstMessage,
    AfterOpen,
    MidStroke,
    BetweenConfirmAndReply,
    DuringCloseSocket,
    PageLeavesWithoutClosing,
};
} // namespace
Q_DECLARE_METATYPE(Step)

// The pad pulled out at each step of a page's life, with the real program on the virtual pad.
// Whatever the step, the service keeps running, a close ends promptly, and once the pad is back
// the next page signs with nothing of the earlier strokes in its image.
class TestUnplug : public QObject
{
    Q_OBJECT

    std::unique_ptr<Service> service;
    std::unique_ptr<PadWatch> watch;
    QList<strokes::Sample> signature;
    QImage expected;
    QString strokeFile;
    // Each function starts its own service and waits for it a few times; a fault that breaks
    // them all fails once.
    FirstFailure firstFailure{QStringLiteral("and a fault that fails one fails most")};

    bool play(const QList<strokes::Sample> &samples)
    {
        if (!strokes::write(strokeFile, samples))
            return false;
        // 200 reports/s leaves the reader 150 ms of slack before hidapi's queue of 30 overflows:
        // enough for a sanitized build on two busy cores (at 500, 60 ms, a report was lost there).
        return service->pad(QStringLiteral("play ") + strokeFile + QStringLiteral(" 200")) ==
               QLatin1String("ok played");
    }

    int logCount(const QString &text) { return service->log().count(text); }

    // The service's CPU time over a window in which nothing happens, as a share of one core.
    double coreShareOver(int milliseconds)
    {
        const qint64 pid = service->process.processId();
        QElapsedTimer wall;
        wall.start();
        const double before = ProcStats::cpuSeconds(pid);
        QTest::qWait(milliseconds);
        const double after = ProcStats::cpuSeconds(pid);
        if (before < 0 || after < 0)
            return -1;
        return (after - before) / (double(wall.nsecsElapsed()) / 1e9);
    }

private slots:
    void initTestCase()
    {
        // The first word and a half of the recorded signature: enough strokes to tell images
        // apart, short enough to play quickly.
        signature = strokes::load(QStringLiteral(PADX42_STROKES)).mid(0, 400);
        QVERIFY2(signature.size() == 400, PADX42_STROKES);
        expected = strokes::render(signature);
        QVERIFY(expected != strokes::render({}));
        strokeFile = QDir::temp().filePath(
            QStringLiteral("padx42-unplug-%1.txt").arg(QCoreApplication::applicationPid()));
    }
    void cleanupTestCase() { QFile::remove(strokeFile); }

    void init()
    {
        if (const QString why = firstFailure.skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        service = std::make_unique<Service>();
        QVERIFY2(service->start(), qPrintable(service->log()));
        watch = std::make_unique<PadWatch>();
        QVERIFY(watch->open(service->socketPath()));
    }
    void cleanup()
    {
        firstFailure.note();
        if (service) {
            service->stop();
            const QString log = service->log();
            if (QTest::currentTestFailed())
                qInfo().noquote() << "the service's log:\n"
                                  << log.right(6000) << "\nthe pad's events:\n"
                                  << watch->events.join('\n');
            QVERIFY2(!Service::hasSanitizerReport(log), qPrintable(log.right(4000)));
        }
        watch.reset();
        service.reset();
    }

    // With a page connected and the pad open but nobody writing, and once the pad has been
    // pulled out, the service sleeps. A reader that polled without waiting, or without a pause
    // once hidapi answers every read at once, would keep a whole core busy until the page
    // leaves.
    void anIdleServiceSleeps()
    {
        WsClient page;
        QVERIFY(page.open(kPort));
        page.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch->commands(), (QList<int>{4, 1}));
        QTest::qWait(300); // the opening's own work done
        const double open = coreShareOver(2000);
        QVERIFY2(open >= 0 && open < 0.1, qPrintable(QStringLiteral("pad open: %1").arg(open)));

        QCOMPARE(service->pad(QStringLiteral("unplug")), QStringLiteral("ok"));
        QTest::qWait(300);
        const double gone = coreShareOver(2000);
        QVERIFY2(gone >= 0 && gone < 0.1, qPrintable(QStringLiteral("unplugged: %1").arg(gone)));
        page.send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY_WITH_TIMEOUT(page.isDisconnected, kReplyMs);
    }

    void unplugAt_data()
    {
        QTest::addColumn<Step>("step");
        QTest::addColumn<QStringList>("replies");

        // The pad is gone when the page first speaks: every message tries to open it and fails
        // ("ret = -1", one box "提示" that stays up), so TavoCloseSocket never reaches the point
        // where the service closes the socket; the page gets nothing and closes it itself.
        QTest::newRow("before the first message") << Step::BeforeFirstMessage << QStringList();
        // The pad is open and signing; nothing is read after the unplug, nothing is sent.
        QTest::newRow("after the pad opens") << Step::AfterOpen << QStringList();
        // Half a stroke is on the canvas; it is never sent, and never shows up in a later image.
        QTest::newRow("in the middle of a stroke") << Step::MidStroke << QStringList();
        // The confirm report reached the host before the unplug: it is read from hidapi's queue,
        // so both replies still come, with the whole signature.
        QTest::newRow("between the confirm and the image reply")
            << Step::BetweenConfirmAndReply << QStringList{kOk, QStringLiteral("<image>")};
        // TavoCloseSocket is stuck in the pad's stop command (it goes unanswered until hidapi's
        // 1 s timeout) when the pad goes: the close still completes, with 1000.
        QTest::newRow("during TavoCloseSocket") << Step::DuringCloseSocket << QStringList();
        // The page goes away without TavoCloseSocket after the unplug. The service keeps its
        // connection to the pad for the next page, as it does for a pad still there; once the
        // pad is back, that page must be able to sign.
        QTest::newRow("page leaves without closing")
            << Step::PageLeavesWithoutClosing << QStringList();
    }

    void unplugAt()
    {
        QFETCH(Step, step);
        QFETCH(QStringList, replies);

        auto page = std::make_unique<WsClient>();
        QVERIFY(page->open(kPort));
        QTRY_VERIFY(service->log().contains(QLatin1String(" web  login")));

        if (step == Step::BeforeFirstMessage) {
            QCOMPARE(service->pad(QStringLiteral("unplug")), QStringLiteral("ok"));
            page->send(QStringLiteral("TavoStartSign"));
            QTRY_COMPARE(logCount(QStringLiteral("ret = -1")), 1);
            QVERIFY(service->log().contains(QLatin1String("open failed")));
        } else {
            page->send(QStringLiteral("TavoStartSign"));
            QTRY_COMPARE(watch->commands(), (QList<int>{4, 1}));
            QTRY_COMPARE(service->startsServed(), 1);
            QVERIFY(watch->events.contains(QStringLiteral("claimed 1")));
        }

        switch (step) {
        case Step::BeforeFirstMessage:
            break;
        case Step::AfterOpen:
        case Step::PageLeavesWithoutClosing:
            QCOMPARE(service->pad(QStringLiteral("unplug")), QStringLiteral("ok"));
            break;
        case Step::MidStroke: {
            // Cut where the pen is down, two thirds into a stroke.
            int cut = signature.size() / 2;
            while (cut < signature.size() && signature[cut].pressure == 0)
                ++cut;
            QVERIFY(play(signature.mid(0, cut + 20)));
            QCOMPARE(signature[cut + 19].pressure > 0, true);
            QCOMPARE(service->pad(QStringLiteral("unplug")), QStringLiteral("ok"));
            break;
        }
        case Step::BetweenConfirmAndReply: {
            QVERIFY(play(signature));
            // One write: the pad is pulled straight after its confirm report went to the host
            // (sync: hidapi has it; a report still device-side would go with the pad), before
            // the reader has had its turn.
            QLocalSocket control;
            control.connectToServer(service->socketPath());
            QVERIFY(control.waitForConnected(5000));
            control.write("button OK\nsync\nunplug\n");
            control.flush();
            QStringList answers;
            while (answers.size() < 3 && control.waitForReadyRead(kReplyMs))
                while (control.canReadLine())
                    answers.append(QString::fromUtf8(control.readLine()).trimmed());
            QCOMPARE(answers, (QStringList{QStringLiteral("ok"), QStringLiteral("ok"),
                                           QStringLiteral("ok")}));
            break;
        }
        case Step::DuringCloseSocket:
            QCOMPARE(service->pad(QStringLiteral("fault control timeout")), QStringLiteral("ok"));
            page->send(QStringLiteral("TavoCloseSocket"));
            // Printed just before the stop command that now hangs in the pad.
            QTRY_VERIFY(service->log().contains(QLatin1String("TavoCloseSocket")));
            QCOMPARE(service->pad(QStringLiteral("unplug")), QStringLiteral("ok"));
            break;
        }

        // What the page was sent for the pad's last moments. Where the socket stays open,
        // TavoCloseSign (answered without the pad) marks the end of what could have come.
        if (!replies.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), replies.size(), kReplyMs);
        } else if (step != Step::BeforeFirstMessage && step != Step::DuringCloseSocket) {
            page->send(QStringLiteral("TavoCloseSign"));
            replies.append(kError);
            QTRY_VERIFY_WITH_TIMEOUT(page->received.contains(kError), kReplyMs);
        } else if (step == Step::DuringCloseSocket) {
            QTRY_VERIFY_WITH_TIMEOUT(page->isDisconnected, kReplyMs);
        }
        // (Before the first message, the log's "ret = -1" above was the message's whole turn.)
        QStringList received = page->received;
        for (QString &reply : received)
            if (reply.startsWith(strokes::imagePrefix())) {
                const QImage image = strokes::imageFromReply(reply);
                QCOMPARE(image.size(), QSize(800, 420));
                QVERIFY(image == expected);
                reply = QStringLiteral("<image>");
            }
        QCOMPARE(received, replies);
        QVERIFY(service->running());

        // The page's way out: TavoCloseSocket where the pad was open, the page's own close
        // where it never opened or the page just leaves.
        switch (step) {
        case Step::BeforeFirstMessage:
            page->send(QStringLiteral("TavoCloseSocket"));
            QTRY_COMPARE(logCount(QStringLiteral("ret = -1")), 2);
            QCOMPARE(logCount(QStringLiteral("is already open; no further one")), 1);
            QVERIFY(!page->isDisconnected);
            page->socket.close();
            QTRY_VERIFY_WITH_TIMEOUT(page->isDisconnected, kReplyMs);
            break;
        case Step::PageLeavesWithoutClosing:
            page->socket.close(QWebSocketProtocol::CloseCodeGoingAway);
            QTRY_VERIFY_WITH_TIMEOUT(page->isDisconnected, kReplyMs);
            break;
        case Step::DuringCloseSocket:
            QCOMPARE(page->closeCode, 1000);
            break;
        default:
            page->send(QStringLiteral("TavoCloseSocket"));
            QTRY_VERIFY_WITH_TIMEOUT(page->isDisconnected, kReplyMs);
            QCOMPARE(page->closeCode, 1000);
            break;
        }
        if (step != Step::BeforeFirstMessage && step != Step::PageLeavesWithoutClosing) {
            // The service let go of the device it lost: released and closed on the host side,
            // before it closed the connection, so the pad's word of it is on its way by now.
            const bool closed = QTest::qWaitFor(
                [&] { return watch->events.endsWith(QStringLiteral("closed")); }, kClosedMs);
            QVERIFY2(closed, qPrintable(QStringLiteral("the pad's last event: ") +
                                        watch->events.value(watch->events.size() - 1)));
        }
        QVERIFY(service->running());

        // The pad comes back; the next page signs as on a fresh start.
        QCOMPARE(service->pad(QStringLiteral("fault control none")), QStringLiteral("ok"));
        QCOMPARE(service->pad(QStringLiteral("replug")), QStringLiteral("ok"));
        const auto nextPage = [&] {
            const int logins = logCount(QStringLiteral(" web  login"));
            page = std::make_unique<WsClient>();
            return page->open(kPort) &&
                   QTest::qWaitFor([&] { return logCount(QStringLiteral(" web  login")) > logins; },
                                   kReplyMs);
        };
        QVERIFY(nextPage());
        const int commands = watch->commands().size();
        const auto started = [&] {
            return watch->commands().size() > commands && watch->commands().last() == 1;
        };
        const int served = service->startsServed();
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_VERIFY_WITH_TIMEOUT(started(), kReplyMs);
        QTRY_VERIFY_WITH_TIMEOUT(service->startsServed() > served, kReplyMs);
        QVERIFY(play(signature));
        QCOMPARE(service->pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), 2, kReplyMs);
        QCOMPARE(page->received[0], kOk);
        QVERIFY(strokes::imageFromReply(page->received[1]) == expected);
        page->send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY_WITH_TIMEOUT(page->isDisconnected, kReplyMs);
        QCOMPARE(page->closeCode, 1000);
    }
};

QTEST_GUILESS_MAIN(TestUnplug)
#include "tst_unplug.moc"
