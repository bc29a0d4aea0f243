#include "tests/common/logcapture.h"
#include "tests/common/rawpage.h"
#include "web/unsentbound.h"

#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

namespace {
constexpr qint64 kBound = 8 * 1024 * 1024; // 8 MiB
}

// A page that reads nothing is dropped once more than 8 MiB wait unsent for it, as the data is
// queued, though it sends nothing; a page that reads is never dropped.
class TestUnsentBound : public QObject
{
    Q_OBJECT

private slots:
    void decision_data()
    {
        QTest::addColumn<qint64>("unsent");
        QTest::addColumn<bool>("over");
        QTest::addRow("nothing") << qint64(0) << false;
        QTest::addRow("8 MiB exactly") << qint64(8388608) << false;
        QTest::addRow("8 MiB and a byte") << qint64(8388609) << true;
    }
    void decision()
    {
        QFETCH(qint64, unsent);
        QFETCH(bool, over);
        QCOMPARE(isOverUnsentBound(unsent, kBound), over);
    }

    // The service's side sends 64 KiB messages (ink, replies) with the check after each; the
    // page sends nothing at all after its handshake.
    void pageThatReadsNothing_data()
    {
        QTest::addColumn<bool>("reads");
        QTest::addRow("reads nothing: dropped") << false;
        QTest::addRow("reads all: kept") << true;
    }
    void pageThatReadsNothing()
    {
        QFETCH(bool, reads);
        LogCapture log;
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QWebSocket *socket = nullptr;
        connect(&server, &QWebSocketServer::newConnection, this,
                [&] { socket = server.nextPendingConnection(); });
        RawPage page;
        QVERIFY(page.open(server.serverPort()));
        if (!reads)
            page.socket.setReadBufferSize(1); // Qt then leaves the rest in the kernel
        QTRY_VERIFY_WITH_TIMEOUT(socket, 5000);
        bool disconnected = false;
        connect(socket, &QWebSocket::disconnected, this, [&] { disconnected = true; });

        const QString message(64 * 1024, QLatin1Char('i'));
        qint64 unsentAtDrop = -1, queued = 0;
        bool droppedAgain = false;
        QElapsedTimer timer;
        timer.start();
        // 48 MiB in all, or until dropped; the event loop runs between messages.
        while (queued < 48 * 1024 * 1024 && !disconnected && timer.elapsed() < 30000) {
            sendBounded(socket, message, kBound);
            queued += message.size();
            if (unsentAtDrop < 0 &&
                log.lines().join('\n').contains(QLatin1String("reads nothing"))) {
                unsentAtDrop = socket->bytesToWrite();
                // Until the abort runs, the caller may go on sending: the socket being dropped
                // is not dropped, nor told of, again.
                droppedAgain = dropIfUnread(socket, kBound);
                sendBounded(socket, message, kBound);
            }
            // A page that reads takes all of it as it comes, as a browser does.
            do {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                if (reads) {
                    page.readSome();
                    page.received.clear();
                }
            } while (reads && !disconnected && socket->bytesToWrite() >= 1024 * 1024 &&
                     timer.elapsed() < 30000);
        }
        if (reads) {
            QVERIFY(!disconnected);
            QVERIFY(unsentAtDrop < 0);
            QVERIFY2(queued >= 48 * 1024 * 1024, "the run ran out of time");
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(disconnected, 5000);
            // Dropped as soon as the bound was passed: over 8 MiB, by less than a message (and
            // its frame's header).
            QVERIFY2(unsentAtDrop > 8388608 && unsentAtDrop <= 8388608 + 64 * 1024 + 16,
                     qPrintable(QString::number(unsentAtDrop)));
            QVERIFY(!droppedAgain);
            QCOMPARE(log.lines().filter(QLatin1String("reads nothing")).size(), 1);
        }
        delete socket;
    }
};

QTEST_MAIN(TestUnsentBound)
#include "tst_unsentbound.moc"
