#include "tests/common/inprocess.h"
#include "tests/common/replies.h"
#include "web/seal.h"

#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>

#include <memory>

namespace {
const QString kClear = QStringLiteral(R"({"typeName":"PadxClear"})");
const QString kNobodyClear =
    QStringLiteral("the pad's clear button, pressed outside a signing, goes to nobody");

struct Point
{
    int x, y, p;
    double t;
};

QVector<Point> pointsOf(const QString &message)
{
    QVector<Point> points;
    for (const QJsonValue &v : replyObject(message).value(QLatin1String("points")).toArray()) {
        const QJsonArray a = v.toArray();
        points.append({a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toDouble()});
    }
    return points;
}

// x, y and pressure of each point, in order.
QList<QList<int>> rawOf(const QVector<Point> &points)
{
    QList<QList<int>> raw;
    for (const Point &p : points)
        raw.append({p.x, p.y, p.p});
    return raw;
}

// Every point of the page's PadxInk messages from index `from` on, in order.
QVector<Point> inkSince(const QStringList &received, int from = 0)
{
    QVector<Point> points;
    for (int i = from; i < received.size(); ++i)
        if (replyType(received[i]) == QLatin1String("PadxInk"))
            points += pointsOf(received[i]);
    return points;
}

void sendPens(vpad::DeviceId pad, const QList<QList<int>> &pens)
{
    for (const QList<int> &pen : pens)
        QVERIFY(vpad::sendPen(pad, uint16_t(pen[0]), uint16_t(pen[1]), uint16_t(pen[2])));
}
} // namespace

// Protocol 2's ink and pen data in process, with the real reader on the virtual pad: what
// reaches the page outside its signing, the times and the losses the data carries, the page's
// clears, and the order of the ink against the replies. Each through the page's socket.
class TestProtocol2Ink : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> p2;

    // A protocol-2 page that has its hello.
    bool openPage()
    {
        p2 = std::make_unique<WsClient>();
        return p2->open(port, QStringLiteral("/v2")) &&
               QTest::qWaitFor([this] { return p2->received.size() == 1; }, 5000) &&
               replyType(p2->received[0]) == QLatin1String("PadxHello");
    }

    // TavoStartSign, once the pad has its sign command.
    void startSign()
    {
        const int signs = commands(pad).count(1);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad).count(1), signs + 1);
    }

    // The reader has handled every report sent before: it logs the clear button pressed outside
    // a signing, and reads the reports in order.
    void waitReaderOutsideSigning(int times)
    {
        QVERIFY(vpad::sendButton(pad, vpad::Button::Clear));
        QTRY_COMPARE(log->count(kNobodyClear), times);
    }

private slots:
    void init()
    {
        startServer();
        QVERIFY(openPage());
    }
    void cleanup()
    {
        p2.reset();
        stopServer();
    }

    // Reports before the page's TavoStartSign, and after the TavoError that answers its
    // TavoCloseSign, are nobody's: no ink, no clear, and none of them in the data of the next
    // signing.
    void reportsOutsideASigningAreNoInk()
    {
        // The pad opened with no signing.
        p2->send(QStringLiteral("TavoCloseSign"));
        QTRY_COMPARE(p2->received.size(), 2);
        QCOMPARE(p2->received[1], kError);
        sendPens(pad, {{3000, 3000, 0}, {4000, 3500, 500}, {4100, 3600, 600}});
        waitReaderOutsideSigning(1);
        QCOMPARE(p2->received.size(), 2);

        const QList<QList<int>> first{{6000, 3000, 0}, {6500, 3200, 700}, {6600, 3300, 710}};
        startSign();
        sendPens(pad, first);
        QTRY_COMPARE(rawOf(inkSince(p2->received)), first);

        p2->send(QStringLiteral("TavoCloseSign"));
        QTRY_VERIFY(p2->received.count(kError) == 2);
        const int stopped = p2->received.size();
        sendPens(pad, {{7000, 3000, 0}, {7100, 3100, 800}, {7200, 3200, 810}});
        waitReaderOutsideSigning(2);
        QCOMPARE(replyTypes(p2->received, stopped), QStringList());

        const QList<QList<int>> second{{5000, 5000, 0}, {5100, 5050, 400}, {5200, 5100, 420}};
        startSign();
        sendPens(pad, second);
        QTRY_COMPARE(rawOf(inkSince(p2->received, stopped)), second);
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_VERIFY(replyType(p2->received.last()) == QLatin1String("PadxSignData"));
        QCOMPARE(rawOf(pointsOf(p2->received.last())), second);
        QCOMPARE(rawOf(inkSince(p2->received)), first + second);
        QCOMPARE(p2->received.count(kClear), 0);
    }

    // The reader times each report as it reads it: points read 5 ms apart while the main thread
    // is busy, and handled together later, keep their own times.
    void pointsKeepTheTimesTheyWereRead()
    {
        startSign();
        const int before = p2->received.size();
        const int count = 10;
        QElapsedTimer sending;
        sending.start();
        // The main thread does not run its loop until all are sent: the page handles them in
        // one go.
        for (int i = 0; i < count; ++i) {
            QVERIFY(vpad::sendPen(pad, uint16_t(4000 + 50 * i), 3000, uint16_t(300 + i)));
            QThread::usleep(5000);
        }
        QVERIFY(vpad::waitForHostIdle(pad, 1, 5000));
        const qint64 sentOverMs = sending.elapsed();
        QTRY_COMPARE(inkSince(p2->received, before).size(), count);
        const QVector<Point> points = inkSince(p2->received, before);
        QStringList times;
        for (const Point &p : points)
            times << QString::number(p.t);
        for (int i = 1; i < points.size(); ++i)
            QVERIFY2(points[i].t >= points[i - 1].t, qPrintable(times.join(' ')));
        // Sent over at least 45 ms, and taken by the page within a fraction of a millisecond:
        // times taken at the page would span next to nothing. The reader may read a few at
        // once, never all of them.
        QVERIFY2(points.last().t - points.first().t >= 1.0,
                 qPrintable(
                     QStringLiteral("%1 (sent over %2 ms)").arg(times.join(' ')).arg(sentOverMs)));
    }

    // The reader's ring overflows while the main thread is busy: the data says how many reports
    // were left out, exactly the ring's loss, and the ink and the data agree on the rest.
    void droppedReportsAreCounted()
    {
        startSign();
        // The signing has begun at the page: its first report is ink.
        QVERIFY(vpad::sendPen(pad, 2000, 3000, 0));
        QTRY_COMPARE(inkSince(p2->received).size(), 1);
        InkFeed &feed = server->padSession()->ink();
        const uint64_t lostBefore = feed.lost();
        // Until the ring (16384 entries) overflows, the main thread taking none of them. hidapi
        // drops what the reader has not read after 30 reports: some of these may never reach it.
        // The bus carries one a millisecond: 16.4 s at the least.
        int sent = 0;
        QElapsedTimer sending;
        sending.start();
        while (feed.lost() == lostBefore) {
            QVERIFY2(sending.elapsed() < 60000, qPrintable(QString::number(sent)));
            if (vpad::sendPen(pad, uint16_t(2000 + sent % 5000), 3000, 300))
                ++sent;
            else
                QThread::usleep(100);
        }
        // The page drains the ring once the main thread runs; the confirm comes after that.
        QVERIFY(vpad::waitForHostIdle(pad, 1, 5000));
        QTRY_VERIFY(feed.empty());
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_VERIFY(replyType(p2->received.last()) == QLatin1String("PadxSignData"));
        const QJsonObject data = replyObject(p2->received.last());
        const qint64 dropped = qint64(data.value(QLatin1String("dropped")).toDouble(-1));
        QVERIFY(dropped > 0);
        QCOMPARE(dropped, qint64(feed.lost() - lostBefore));
        const QVector<Point> points = pointsOf(p2->received.last());
        QCOMPARE(points.size(), inkSince(p2->received).size());
        // Every report sent, the first one with them, is a point or dropped, or was lost in hidapi.
        QVERIFY2(points.size() + dropped <= sent + 1,
                 qPrintable(QStringLiteral("%1 points, %2 dropped, %3 sent")
                                .arg(points.size())
                                .arg(dropped)
                                .arg(sent + 1)));
    }

    // The ring fills while the main thread is busy, from the page's TavoStartSign on, and is
    // still full when the signer presses OK: the page takes the start, then the reports that fit,
    // then the confirm. It gets TavoOK, the image and the signature's data (sealed, under a
    // seal), and the data's dropped is exactly the reports the ring left out after the start.
    void aFullRingKeepsTheStartAndTheConfirm_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::addRow("the data in the clear") << false;
        QTest::addRow("the data sealed") << true;
    }
    void aFullRingKeepsTheStartAndTheConfirm()
    {
        QFETCH(bool, sealed);
        QTemporaryDir dir;
        if (sealed) {
            const QString pem = dir.filePath(QStringLiteral("seal.pem"));
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"),
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", dir.filePath(QStringLiteral("seal.key")), "-out",
                           pem, "-days", "30", "-subj", "/CN=padx42 test deployer"});
            QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
            DataSettings settings;
            settings.sealCertificate = pem;
            // As the configuration is read: the certificate's bytes with it.
            settings.certificate = readSealCertificateFile(pem);
            settings.liveInk = false;
            server->setDataSettings(settings);
        }
        InkFeed &feed = server->padSession()->ink();
        const PadRequests &state = server->padSession()->requestState();
        QWebSocket *served = nullptr;
        for (QWebSocket *socket : server->findChildren<QWebSocket *>())
            if (socket->peerPort() == p2->socket.localPort())
                served = socket;
        QVERIFY(served);
        int sent = 0;
        uint64_t lostInSigning = 0;
        bool filled = false;
        // The page has taken every entry so far: from here on the ring holds only the start's
        // marks, and then the reports. The reader marks the start; and, when the start opens the
        // pad, the page's feed attached before it.
        QTRY_VERIFY(feed.empty());
        const uint32_t startMarks = server->padSession()->isOpen() ? 1 : 2;
        // Right after the server has handled the TavoStartSign, on the main thread, which takes
        // no entry until this returns.
        const uint32_t startBefore = state.startTaken.load();
        connect(served, &QWebSocket::textMessageReceived, this, [&](const QString &) {
            QElapsedTimer waited;
            waited.start();
            // The pad has taken the sign command, and the reader has pushed the start's marks
            // (the start's just after that): every entry from here on is a report sent below.
            while ((state.startTaken.load() == startBefore || feed.waiting() < startMarks) &&
                   waited.elapsed() < 5000)
                QThread::usleep(100);
            const uint64_t lostBefore = feed.lost();
            // 16 at a time, each lot read by the reader before the next: hidapi loses none.
            uint64_t handled = feed.waiting() + feed.lost();
            while (feed.lost() - lostBefore < 40 && waited.elapsed() < 60000) {
                for (int i = 0; i < 16; ++i)
                    if (vpad::sendPen(pad, uint16_t(2000 + sent % 5000), 3000, 300))
                        ++sent;
                while (feed.waiting() + feed.lost() < handled + 16 && waited.elapsed() < 60000)
                    QThread::usleep(50);
                handled += 16;
            }
            lostInSigning = feed.lost() - lostBefore;
            vpad::sendButton(pad, vpad::Button::Confirm);
            while (feed.waiting() + feed.lost() < handled + 1 && waited.elapsed() < 60000)
                QThread::usleep(50);
            filled = waited.elapsed() < 60000;
        });
        p2->send(QStringLiteral("TavoStartSign"));
        // At one report a millisecond the ring fills in 16 s at the least; a busy machine takes
        // longer.
        QTRY_VERIFY_WITH_TIMEOUT(filled, 65000);
        QVERIFY(lostInSigning >= 40);

        const QString kind = sealed ? QStringLiteral("PadxSealed") : QStringLiteral("PadxSignData");
        QTRY_VERIFY_WITH_TIMEOUT(replyTypes(p2->received, 1).contains(kind), 20000);
        const QStringList types = replyTypes(p2->received, 1);
        QCOMPARE(types.count(QStringLiteral("TavoOK")), 1);
        QCOMPARE(types.count(QStringLiteral("TavoSignBase64")), 1);
        QVERIFY(types.indexOf(QStringLiteral("TavoSignBase64")) < types.indexOf(kind));
        if (sealed) {
            QVERIFY(!types.contains(QStringLiteral("PadxSignData")));
            return;
        }
        const QString data = p2->received.filter(QStringLiteral("PadxSignData")).first();
        const qint64 dropped =
            qint64(replyObject(data).value(QLatin1String("dropped")).toDouble(-1));
        QCOMPARE(dropped, qint64(lostInSigning));
        QCOMPARE(pointsOf(data).size() + dropped, qint64(sent));
    }

    // Two clears of the page back to back get two answers, whether the pad is open or not.
    void twoPageClearsTwoAnswers_data()
    {
        QTest::addColumn<bool>("signing");
        QTest::addRow("pad closed") << false;
        QTest::addRow("signing") << true;
    }
    void twoPageClearsTwoAnswers()
    {
        QFETCH(bool, signing);
        if (signing)
            startSign();
        const int before = p2->received.size();
        // One write: the second arrives before the reader has served the first.
        p2->socket.sendTextMessage(kClear);
        p2->socket.sendTextMessage(kClear);
        p2->socket.flush();
        QTRY_COMPARE(p2->received.count(kClear), 2);
        if (!signing)
            return;
        // No third one comes after the reader's next entry.
        vpad::sendPen(pad, 3000, 3000, 0);
        QTRY_COMPARE(inkSince(p2->received, before).size(), 1);
        QCOMPARE(p2->received.count(kClear), 2);
    }

    // The confirm comes while ink waits in the batch window: all the ink of the signing goes
    // before TavoOK.
    void inkOfTheBatchGoesBeforeTavoOK()
    {
        startSign();
        vpad::sendPen(pad, 3000, 3000, 0);
        // The first report after a pause goes at once; what follows within 8 ms waits. Looked
        // for at every turn of the loop, not every 50 ms as QTRY does: the window is short.
        QElapsedTimer first;
        first.start();
        while (inkSince(p2->received).isEmpty() && first.elapsed() < 5000)
            QCoreApplication::processEvents();
        QCOMPARE(inkSince(p2->received).size(), 1);
        // The reader's confirm is on its way to the main thread before the main thread runs
        // again: the batch, the ink timer and the confirm are all due at once.
        std::atomic<bool> raised{false};
        const QMetaObject::Connection watch = connect(
            server->padSession(), &PadSession::raised, this,
            [&raised](PadEvent event) {
                if (event == PadEvent::Confirmed)
                    raised.store(true);
            },
            Qt::DirectConnection);
        sendPens(pad, {{3100, 3050, 500}, {3200, 3100, 520}, {3300, 3150, 530}});
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QElapsedTimer waited;
        waited.start();
        while (!raised.load() && waited.elapsed() < 5000)
            QThread::usleep(200);
        disconnect(watch);
        QVERIFY(raised.load());
        QTRY_VERIFY(replyTypes(p2->received, 0).contains(QStringLiteral("PadxSignData")));
        const int ok = p2->received.indexOf(kOk);
        QVERIFY(ok > 0);
        QCOMPARE(inkSince(p2->received).size(), 4);
        QCOMPARE(inkSince(p2->received, ok).size(), 0);
        QCOMPARE(pointsOf(p2->received.last()).size(), 4);
    }
};

QTEST_MAIN(TestProtocol2Ink)
#include "tst_protocol2ink.moc"
