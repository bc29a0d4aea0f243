#include "tests/common/inprocess.h"
#include "tests/common/replies.h"
#include "web/protocol2page.h"

#include <QtTest>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <functional>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {
QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString typeOf(const QString &text)
{
    return object(text).value(QLatin1String("typeName")).toString();
}

QString ids()
{
    return QStringLiteral("%1:%2")
        .arg(PADX42_VENDOR_ID, 4, 16, QLatin1Char('0'))
        .arg(PADX42_PRODUCT_ID, 4, 16, QLatin1Char('0'));
}

uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

// The points of every PadxInk the page received.
int inkPoints(const WsClient &page)
{
    int points = 0;
    for (const QString &m : page.received)
        if (typeOf(m) == QLatin1String("PadxInk"))
            points += object(m).value(QLatin1String("points")).toArray().size();
    return points;
}

const QString kBusy = QStringLiteral(R"({"typeName":"PadxBusy"})");
const QString kRefusedBox = QStringLiteral("重复连接！|已有网页连接,请刷新网页！");
const QString kOpenFailedBox = QStringLiteral("提示|设备打开失败！");
} // namespace

// Protocol 2 in process, where a box on the desktop would be seen: busy and no pad are told to
// the page and never put up a box; pages of today's protocol keep their boxes.
class TestProtocol2Page : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> page(const QString &path)
    {
        auto client = std::make_unique<WsClient>();
        if (!client->open(port, path))
            return nullptr;
        return client;
    }

private slots:
    void init() { startServer(); }
    void cleanup() { stopServer(); }

    void busy_data()
    {
        QTest::addColumn<QString>("activePath");
        QTest::addRow("behind a page of today's protocol") << "/";
        QTest::addRow("behind a protocol-2 page") << "/v2";
    }
    void busy()
    {
        QFETCH(QString, activePath);
        auto active = page(activePath);
        QVERIFY(active);
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        auto second = page(QStringLiteral("/v2"));
        QVERIFY(second);
        // Refused either way: told and closed, or a box.
        QTRY_VERIFY(second->isDisconnected || !boxes->seen().isEmpty());
        QCOMPARE(boxes->seen(), QStringList());
        QCOMPARE(second->received, QStringList{kBusy});
        QCOMPARE(second->closeCode, 4001);
        QCOMPARE(second->closeReason, QStringLiteral("busy"));
        // The active page is still the active page; its answer comes after any box the refusal
        // would have put up.
        active->send(QStringLiteral("TavoCloseSign"));
        QTRY_VERIFY(active->received.contains(kError));
        QCOMPARE(boxes->seen(), QStringList());
        active->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 4, 1}));

        // Today's page behind it keeps today's box, stays connected and gets nothing.
        auto today = page(QStringLiteral("/"));
        QVERIFY(today);
        QTRY_COMPARE(boxes->seen(), QStringList{kRefusedBox});
        QVERIFY(!today->isDisconnected);
        QVERIFY(today->received.isEmpty());
    }

    // A TavoStartSign in the middle of a signing starts it afresh: what was drawn before it is
    // not in the image of the confirm.
    void startMidSigningStartsAfresh()
    {
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QVERIFY(vpad::sendPen(pad, rawX(100), rawY(100), 0));
        QVERIFY(vpad::sendPen(pad, rawX(200), rawY(300), 1000));
        QTRY_COMPARE(inkPoints(*p2), 2);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1, 1}));
        QVERIFY(vpad::sendPen(pad, rawX(500), rawY(100), 0));
        QVERIFY(vpad::sendPen(pad, rawX(600), rawY(300), 1000));
        // The confirm's answer is the barrier: the ink drawn before it goes before it.
        QVERIFY(vpad::sendButton(pad, vpad::Button::Confirm));
        QTRY_VERIFY(std::any_of(p2->received.cbegin(), p2->received.cend(), [](const QString &m) {
            return m.startsWith(kImagePrefix) || m == kUnsign;
        }));
        const auto reply =
            std::find_if(p2->received.cbegin(), p2->received.cend(),
                         [](const QString &m) { return m.startsWith(kImagePrefix); });
        QCOMPARE(inkPoints(*p2), 4);
        QVERIFY(reply != p2->received.cend());
        const QString base64 =
            reply->mid(kImagePrefix.size(), reply->size() - kImagePrefix.size() - 2);
        QImage image;
        QVERIFY(image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG"));
        QCOMPARE(qAlpha(image.pixel(600, 300)), 255);
        QCOMPARE(qAlpha(image.pixel(200, 300)), 0);
    }

    void noPad_data()
    {
        QTest::addColumn<QString>("layout"); // "" for none plugged
        QTest::addColumn<bool>("refuseOpen");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("message");
        QTest::addRow("nothing attached")
            << "" << false << "not-attached"
            << QStringLiteral("no pad with the ids %1 is attached").arg(ids());
        QTest::addRow("no interface 1")
            << "no-if1" << false << "no-interface"
            << QStringLiteral("the device %1 has no HID interface 1 (HID interfaces: 0)")
                   .arg(ids());
        QTest::addRow("no right to open it")
            << "pad" << true << "access"
            << QStringLiteral("this user (%1) may not open the pad: LIBUSB_ERROR_ACCESS")
                   .arg(QString::fromLocal8Bit(getpwuid(getuid())->pw_name));
    }
    void noPad()
    {
        QFETCH(QString, layout);
        QFETCH(bool, refuseOpen);
        QFETCH(QString, reason);
        QFETCH(QString, message);
        vpad::reset();
        if (!layout.isEmpty()) {
            pad = vpad::plug(*vpad::DeviceLayout::named(layout.toStdString()));
            vpad::setOpenRefused(pad, refuseOpen);
        }
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        QTRY_COMPARE(p2->received.size(), 1);
        QCOMPARE(object(p2->received[0])
                     .value(QLatin1String("pad"))
                     .toObject()
                     .value(QLatin1String("attached")),
                 QJsonValue(!layout.isEmpty()));
        for (int attempt = 1; attempt <= 2; ++attempt) {
            p2->send(QStringLiteral("TavoStartSign"));
            QTRY_COMPARE(p2->received.size(), 1 + attempt);
            const QJsonObject error = object(p2->received.last());
            QCOMPARE(error.value(QLatin1String("typeName")).toString(),
                     QStringLiteral("PadxError"));
            QCOMPARE(error.value(QLatin1String("code")).toString(), QStringLiteral("no-pad"));
            QCOMPARE(error.value(QLatin1String("reason")).toString(), reason);
            QCOMPARE(error.value(QLatin1String("message")).toString(), message);
        }
        // The log says it once word for word; a repeat within the second is summed up after it.
        QCOMPARE(log->count(QStringLiteral("open failed")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            log->count(QStringLiteral("open failed (repeated 1 more times within a second)")), 1,
            3000);
        QCOMPARE(boxes->seen(), QStringList());
        QVERIFY(!p2->isDisconnected);

        // A page of today's protocol in the same state gets today's box.
        p2.reset();
        QTRY_VERIFY(!log->lines().isEmpty());
        auto today = page(QStringLiteral("/"));
        QVERIFY(today);
        today->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(boxes->seen(), QStringList{kOpenFailedBox});
        QVERIFY(today->received.isEmpty());
    }

    // A Padx message the service does not know, or a page's clear with the pad closed, opens
    // nothing and closes nothing; whatever keyword it holds is not looked at.
    void protocol2MessagesOpenNothing_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("answerType");
        QTest::addColumn<QString>("code");
        QTest::addRow("unknown") << R"({"typeName":"PadxFoo"})"
                                 << "PadxError"
                                 << "unknown-message";
        QTest::addRow("unknown, holding a keyword")
            << R"({"typeName":"PadxStart","x":"TavoStartSign"})"
            << "PadxError"
            << "unknown-message";
        QTest::addRow("a service message sent back") << R"({"typeName":"PadxInk","points":[]})"
                                                     << "PadxError"
                                                     << "unknown-message";
        QTest::addRow("clear with the pad closed") << R"({"typeName":"PadxClear"})"
                                                   << "PadxClear"
                                                   << "";
    }
    void protocol2MessagesOpenNothing()
    {
        QFETCH(QString, message);
        QFETCH(QString, answerType);
        QFETCH(QString, code);
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        QTRY_COMPARE(p2->received.size(), 1);
        p2->send(message);
        QTRY_COMPARE(p2->received.size(), 2);
        QCOMPARE(typeOf(p2->received[1]), answerType);
        QCOMPARE(object(p2->received[1]).value(QLatin1String("code")).toString(), code);
        QVERIFY(p2->settled());
        QVERIFY(!p2->isDisconnected);
        QVERIFY(!vpad::isOpen(pad));
        QCOMPARE(log->count(QStringLiteral("ret =")), 0);
        // A text that is not a protocol-2 message follows today's rules: no keyword ends it.
        p2->send(QStringLiteral(R"({"typeName":"TavoFoo"})"));
        QTRY_VERIFY(p2->isDisconnected);
        QCOMPARE(p2->closeCode, 1000);
    }

    // The page's clear while signing is answered once the reader has cleared: what was drawn
    // before it is gone from the image.
    void pageClearClearsTheCanvas()
    {
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QVERIFY(vpad::sendPen(pad, 3000, 3000, 0));
        QVERIFY(vpad::sendPen(pad, 6000, 4000, 800));
        // The ink of both reports first: one that comes after the clear is ink after it, as the
        // protocol has it.
        const auto inkPoints = [&p2] {
            int points = 0;
            for (const QString &m : p2->received)
                if (typeOf(m) == QLatin1String("PadxInk"))
                    points += object(m).value(QLatin1String("points")).toArray().size();
            return points;
        };
        QTRY_COMPARE(inkPoints(), 2);
        p2->send(QStringLiteral(R"({"typeName":"PadxClear"})"));
        QTRY_COMPARE(p2->received.last(), QStringLiteral(R"({"typeName":"PadxClear"})"));
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_VERIFY(p2->received.contains(kUnsign));
        QVERIFY(!p2->received.contains(kOk) ||
                p2->received.indexOf(kOk) + 1 == p2->received.indexOf(kUnsign));
        for (const QString &m : p2->received)
            QVERIFY2(typeOf(m) != QLatin1String("PadxSignData"), qPrintable(m));
    }

    // While reports keep coming the ink goes in batches: a report that comes within the 8 ms
    // after a PadxInk waits, and goes when the window ends with no report after it.
    void batchedInkGoesWhenTheWindowEnds()
    {
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        const auto inkCount = [&p2] {
            int points = 0;
            for (const QString &m : p2->received)
                if (typeOf(m) == QLatin1String("PadxInk"))
                    points += object(m).value(QLatin1String("points")).toArray().size();
            return points;
        };
        // The window is short: the test steps the main thread itself. Once the page has taken
        // the first report (the feed is empty again) and sent it, the second comes; when it
        // reaches the feed within the window, the page holds it back for the timer.
        InkFeed &feed = server->padSession()->ink();
        const auto spin = [](const std::function<bool()> &until, bool events) {
            QElapsedTimer timer;
            timer.start();
            while (!until() && timer.elapsed() < 5000) {
                if (events)
                    QCoreApplication::processEvents();
            }
            return until();
        };
        // The reader's marks for the page and its start are taken: what the feed holds from now
        // on are the reports.
        QVERIFY(vpad::sendPen(pad, 2000, 2000, 0));
        QTRY_COMPARE(inkCount(), 1);
        QTest::qWait(2 * Protocol2Page::kInkIntervalMs);
        // When the last PadxInk came, counted from when the page had sent the one before it.
        QElapsedTimer sinceInk;
        qint64 inkCameMs = -1;
        connect(&p2->socket, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
            if (typeOf(text) == QLatin1String("PadxInk"))
                inkCameMs = sinceInk.elapsed();
        });
        // A few pairs whose second report came within the window. Each is held back; one that a
        // late start of this clock shows sooner is forgiven, if not all are.
        int held = 0, early = 0;
        QString seen;
        for (int attempt = 0; attempt < 30 && held < 3; ++attempt) {
            const int before = inkCount();
            const int messages = p2->received.size();
            QVERIFY(vpad::sendPen(pad, uint16_t(3000 + attempt), 3000, 0));
            QVERIFY(spin([&feed] { return !feed.empty(); }, false));
            QVERIFY(spin([&feed] { return feed.empty(); }, true));
            sinceInk.start();
            QVERIFY(vpad::sendPen(pad, uint16_t(3100 + attempt), 3050, 400));
            QVERIFY(spin([&feed] { return !feed.empty(); }, false));
            const qint64 inFeedMs = sinceInk.elapsed();
            // Either way the report goes, in a message of its own.
            // Failing within seconds: QTRY waits twice its time again before it reports.
            QTRY_COMPARE_WITH_TIMEOUT(inkCount(), before + 2, 2000);
            QCOMPARE(p2->received.size(), messages + 2);
            // Held: not sent before the 8 ms since the first had gone (2 ms spared for this
            // thread's own steps between the page's sending and the clock's start).
            if (inFeedMs < 8 / 2) {
                ++held;
                early += inkCameMs < 8 - 2;
                seen += QStringLiteral(" in the feed after %1 ms, came after %2 ms;")
                            .arg(inFeedMs)
                            .arg(inkCameMs);
            }
            // A pause before the next pair: its first report goes at once.
            QTest::qWait(2 * Protocol2Page::kInkIntervalMs);
        }
        QVERIFY2(held > 0, "no second report came within the window");
        QVERIFY2(early < held,
                 qPrintable(QStringLiteral("second reports sent within the window:") + seen));
    }

    // The pad's clear button in a signing: PadxClear, after the ink drawn before it.
    void padClearButtonIsTold()
    {
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        p2->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QVERIFY(vpad::sendPen(pad, 3000, 3000, 0));
        QVERIFY(vpad::sendPen(pad, 3100, 3050, 400));
        QVERIFY(vpad::sendButton(pad, vpad::Button::Clear));
        QTRY_COMPARE_WITH_TIMEOUT(p2->received.last(),
                                  QStringLiteral(R"({"typeName":"PadxClear"})"), 2000);
        QCOMPARE(p2->received.count(QStringLiteral(R"({"typeName":"PadxClear"})")), 1);
        int points = 0;
        for (const QString &m : p2->received)
            if (typeOf(m) == QLatin1String("PadxInk"))
                points += object(m).value(QLatin1String("points")).toArray().size();
        QCOMPARE(points, 2);
    }

    // The pad unplugged and plugged back while the page is active, the pad never opened: each
    // change told once, as it is.
    void padComingAndGoingIsTold()
    {
        auto p2 = page(QStringLiteral("/v2"));
        QVERIFY(p2);
        QTRY_COMPARE(p2->received.size(), 1);
        const QJsonObject hello = object(p2->received[0]);
        QCOMPARE(hello.value(QLatin1String("pad")).toObject().value(QLatin1String("attached")),
                 QJsonValue(true));
        // The service looks twice a second.
        vpad::unplug(pad);
        QTRY_VERIFY_WITH_TIMEOUT(p2->received.size() >= 2, 2000);
        QCOMPARE(p2->received[1], QStringLiteral(R"({"typeName":"PadxPad","attached":false})"));
        vpad::replug(pad);
        QTRY_VERIFY_WITH_TIMEOUT(p2->received.size() >= 3, 2000);
        QCOMPARE(p2->received[2], QStringLiteral(R"({"typeName":"PadxPad","attached":true})"));
        QVERIFY(!p2->isDisconnected);
    }
};

QTEST_MAIN(TestProtocol2Page)
#include "tst_protocol2page.moc"
