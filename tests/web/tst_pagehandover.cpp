#include "tests/common/inprocess.h"
#include "tests/common/replies.h"

#include <QtTest>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRect>

#include <memory>

// A signing belongs to the page that started it. When the active page goes, by whatever way and
// at whatever step of its signing, the next page (of either protocol) never receives any of its
// strokes, its confirm, its image or its data; its own signing holds its own strokes alone.
namespace {

// Where each page's signer writes, in canvas pixels: far apart, so that a stroke of one page
// found in the other's image is plain to see.
const QRect kFirstArea(80, 60, 240, 140);
const QRect kSecondArea(480, 220, 240, 140);

uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

// One stroke across the area: the pen set down, `points` reports pressing, and no lift (the
// caller lifts when it wants to). Returns the reports sent.
int stroke(vpad::DeviceId pad, const QRect &area, int points)
{
    vpad::sendPen(pad, rawX(area.left()), rawY(area.top()), 0);
    for (int i = 1; i <= points; ++i) {
        const int x = area.left() + area.width() * i / points;
        const int y = area.top() + (i % 2 ? area.height() : 0);
        vpad::sendPen(pad, rawX(x), rawY(y), 700);
    }
    return points + 1;
}

void lift(vpad::DeviceId pad, const QRect &area)
{
    vpad::sendPen(pad, rawX(area.right()), rawY(area.bottom()), 0);
}

QJsonObject object(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QString typeOf(const QString &text)
{
    return object(text).value(QLatin1String("typeName")).toString();
}

QImage imageFromReply(const QString &reply)
{
    if (!reply.startsWith(kImagePrefix))
        return QImage();
    const QString base64 = reply.mid(kImagePrefix.size(), reply.size() - kImagePrefix.size() - 2);
    QImage image;
    image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG");
    return image;
}

// Pixels with any ink in the area (a pen width's margin around it).
int inked(const QImage &image, const QRect &area)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    const QRect around = area.adjusted(-8, -8, 8, 8).intersected(argb.rect());
    for (int y = around.top(); y <= around.bottom(); ++y)
        for (int x = around.left(); x <= around.right(); ++x)
            count += qAlpha(argb.pixel(x, y)) > 0;
    return count;
}

// Every point of every PadxInk and PadxSignData a page received.
QList<QPoint> pointsReceived(const QStringList &messages, const QString &type)
{
    QList<QPoint> points;
    for (const QString &text : messages) {
        if (typeOf(text) != type)
            continue;
        for (const QJsonValue &point : object(text).value(QLatin1String("points")).toArray()) {
            const QJsonArray p = point.toArray();
            points.append(QPoint(p.at(0).toInt(), p.at(1).toInt()));
        }
    }
    return points;
}

bool inRawArea(const QPoint &raw, const QRect &area)
{
    return raw.x() >= rawX(area.left() - 8) && raw.x() <= rawX(area.right() + 8) &&
           raw.y() >= rawY(area.top() - 8) && raw.y() <= rawY(area.bottom() + 8);
}

const QStringList kSigningTypes = {QStringLiteral("TavoOK"),     QStringLiteral("TavoUnSign"),
                                   QStringLiteral("TavoCancel"), QStringLiteral("TavoSignBase64"),
                                   QStringLiteral("PadxInk"),    QStringLiteral("PadxSignData"),
                                   QStringLiteral("PadxClear")};

QStringList signingMessages(const QStringList &messages)
{
    QStringList found;
    for (const QString &text : messages)
        if (kSigningTypes.contains(typeOf(text)))
            found.append(text.left(60));
    return found;
}

enum class Step { AfterStart, MidStroke, AfterClearButton, StrokesNoConfirm, WhileImage };
enum class Leave { Close, Drop, CloseSocket };

} // namespace

class TestPageHandover : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> page(bool protocol2)
    {
        auto client = std::make_unique<WsClient>();
        if (!client->open(port, protocol2 ? QStringLiteral("/v2") : QStringLiteral("/")))
            return nullptr;
        return client;
    }

    // Waits until the reader has taken every report the pad sent so far.
    void settle() { QVERIFY(vpad::waitForHostIdle(pad, 1, 5000)); }

private slots:
    void init() { startServer(); }
    void cleanup() { stopServer(); }

    void theNextPageGetsNothingOfTheSigningBefore_data()
    {
        QTest::addColumn<bool>("firstProtocol2");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("leave");
        QTest::addColumn<bool>("secondProtocol2");

        const struct
        {
            Step step;
            const char *name;
        } steps[] = {{Step::AfterStart, "right after its TavoStartSign"},
                     {Step::MidStroke, "mid-stroke"},
                     {Step::AfterClearButton, "after a clear on the pad"},
                     {Step::StrokesNoConfirm, "with strokes and no confirm"},
                     {Step::WhileImage, "while its image is on its way"}};
        const struct
        {
            Leave leave;
            const char *name;
        } leaves[] = {{Leave::Close, "closes"},
                      {Leave::Drop, "drops"},
                      {Leave::CloseSocket, "sends TavoCloseSocket"}};
        for (bool firstProtocol2 : {false, true})
            for (const auto &step : steps)
                for (const auto &leave : leaves)
                    for (bool secondProtocol2 : {false, true})
                        QTest::addRow("page %d %s %s, then a page %d", firstProtocol2 ? 2 : 1,
                                      leave.name, step.name, secondProtocol2 ? 2 : 1)
                            << firstProtocol2 << int(step.step) << int(leave.leave)
                            << secondProtocol2;
    }
    void theNextPageGetsNothingOfTheSigningBefore()
    {
        QFETCH(bool, firstProtocol2);
        QFETCH(int, step);
        QFETCH(int, leave);
        QFETCH(bool, secondProtocol2);

        auto first = page(firstProtocol2);
        QVERIFY(first);
        first->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));

        switch (Step(step)) {
        case Step::AfterStart:
            break;
        case Step::MidStroke:
            stroke(pad, kFirstArea, 12);
            break;
        case Step::AfterClearButton:
            stroke(pad, kFirstArea, 8);
            lift(pad, kFirstArea);
            vpad::sendButton(pad, vpad::Button::Clear);
            stroke(pad, kFirstArea, 8);
            lift(pad, kFirstArea);
            break;
        case Step::StrokesNoConfirm:
            stroke(pad, kFirstArea, 20);
            lift(pad, kFirstArea);
            break;
        case Step::WhileImage:
            stroke(pad, kFirstArea, 20);
            lift(pad, kFirstArea);
            vpad::sendButton(pad, vpad::Button::Confirm);
            break;
        }
        settle();

        switch (Leave(leave)) {
        case Leave::Close:
            first->socket.close();
            break;
        case Leave::Drop:
            first->socket.abort();
            break;
        case Leave::CloseSocket:
            first->send(QStringLiteral("TavoCloseSocket"));
            break;
        }
        QTRY_COMPARE(log->count(QStringLiteral("the active page left")), 1);

        auto second = page(secondProtocol2);
        QVERIFY(second);
        QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 2);

        // Before it starts a signing of its own, nothing of any signing reaches it: not the
        // first page's strokes, nor what the signer does meanwhile.
        // (After TavoCloseSocket the pad is closed, and its driver takes what it sends.)
        const bool padOpen = vpad::isOpen(pad);
        stroke(pad, kSecondArea, 10);
        lift(pad, kSecondArea);
        vpad::sendButton(pad, vpad::Button::Confirm);
        if (padOpen) {
            settle();
            QTRY_VERIFY(log->contains(QStringLiteral(
                "the pad's confirm button, pressed outside a signing, goes to nobody")));
        }
        // What the reader raised before its log line has been delivered by the pong.
        QVERIFY(second->settled());
        QCOMPARE(signingMessages(second->received), QStringList());

        // Its own signing holds its own strokes alone.
        const int sent = commands(pad).size();
        second->send(QStringLiteral("TavoStartSign"));
        QTRY_VERIFY(commands(pad).size() > sent && commands(pad).last() == 1);
        const int reports = stroke(pad, kSecondArea, 20) + 1;
        lift(pad, kSecondArea);
        settle();
        vpad::sendButton(pad, vpad::Button::Confirm);

        QTRY_COMPARE(second->received.filter(kImagePrefix).size(), 1);
        const QStringList signing = signingMessages(second->received);
        QVERIFY2(signing.contains(kOk), qPrintable(signing.join(QLatin1Char('\n'))));
        const QImage image = imageFromReply(second->received.filter(kImagePrefix).first());
        QCOMPARE(image.size(), QSize(800, 420));
        QCOMPARE(inked(image, kFirstArea), 0);
        QVERIFY(inked(image, kSecondArea) > 200);

        if (secondProtocol2) {
            QTRY_VERIFY(
                !pointsReceived(second->received, QStringLiteral("PadxSignData")).isEmpty());
            QCOMPARE(pointsReceived(second->received, QStringLiteral("PadxSignData")).size(),
                     reports);
            const QList<QPoint> ink = pointsReceived(second->received, QStringLiteral("PadxInk"));
            QCOMPARE(ink.size(), reports);
            for (const QPoint &point : ink)
                QVERIFY2(inRawArea(point, kSecondArea),
                         qPrintable(QStringLiteral("%1,%2").arg(point.x()).arg(point.y())));
        }
    }

    // The pad's buttons with no page active, and with an active page that has not started a
    // signing (or has stopped it): nobody gets anything, and the log says where they went.
    void buttonsOutsideASigningGoToNobody_data()
    {
        QTest::addColumn<bool>("protocol2");
        QTest::addColumn<QString>("before");
        QTest::addRow("page 1, no page active") << false << QString();
        QTest::addRow("page 2, no page active") << true << QString();
        QTest::addRow("page 1 before its TavoStartSign") << false << "connect";
        QTest::addRow("page 2 before its TavoStartSign") << true << "connect";
        QTest::addRow("page 1 after its TavoCloseSign") << false << "TavoCloseSign";
        QTest::addRow("page 2 after its TavoCloseSign") << true << "TavoCloseSign";
    }
    void buttonsOutsideASigningGoToNobody()
    {
        QFETCH(bool, protocol2);
        QFETCH(QString, before);

        // A page opens the pad and leaves, so that the pad stays open with no page.
        auto opener = page(protocol2);
        QVERIFY(opener);
        opener->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        stroke(pad, kFirstArea, 10);
        settle();
        std::unique_ptr<WsClient> watcher;
        if (before.isEmpty()) {
            opener->socket.close();
            QTRY_VERIFY(opener->isDisconnected);
            QTRY_COMPARE(log->count(QStringLiteral("the active page left")), 1);
            opener.reset();
        } else if (before == QLatin1String("connect")) {
            opener->socket.close();
            QTRY_VERIFY(opener->isDisconnected);
            opener.reset();
            watcher = page(protocol2);
            QVERIFY(watcher);
            QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 2);
        } else {
            opener->send(before);
            QTRY_VERIFY(opener->received.contains(kError));
        }

        // What a page got of its own signing before it stopped is its own.
        const int openerSaw = opener ? int(opener->received.size()) : 0;
        for (vpad::Button button :
             {vpad::Button::Clear, vpad::Button::Confirm, vpad::Button::Cancel}) {
            stroke(pad, kSecondArea, 6);
            lift(pad, kSecondArea);
            vpad::sendButton(pad, button);
        }
        QTRY_COMPARE(log->count(QStringLiteral("the pad's confirm button, pressed outside a "
                                               "signing, goes to nobody")),
                     1);
        QTRY_COMPARE(log->count(QStringLiteral("the pad's cancel button, pressed outside a "
                                               "signing, goes to nobody")),
                     1);
        QCOMPARE(log->count(QStringLiteral("OK")), 0);
        // What the reader raised before its log lines has been delivered by the pongs.
        if (opener) {
            QVERIFY(opener->settled());
            QCOMPARE(signingMessages(opener->received.mid(openerSaw)), QStringList());
        }
        if (watcher) {
            QVERIFY(watcher->settled());
            QCOMPARE(signingMessages(watcher->received), QStringList());
        }

        // A signing started afterwards holds only its own strokes.
        WsClient *signer = opener ? opener.get() : watcher.get();
        if (!signer) {
            watcher = page(protocol2);
            QVERIFY(watcher);
            signer = watcher.get();
        }
        signer->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad).last(), 1);
        stroke(pad, kSecondArea, 12);
        lift(pad, kSecondArea);
        settle();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(signer->received.filter(kImagePrefix).size(), 1);
        const QImage image = imageFromReply(signer->received.filter(kImagePrefix).first());
        QCOMPARE(inked(image, kFirstArea), 0);
        QVERIFY(inked(image, kSecondArea) > 100);
    }

    // Within its own signing a page gets every confirm, cancel and clear as before: a confirm
    // does not end the signing, and the next strokes make the next image.
    void aSigningGoesOnAfterItsConfirm()
    {
        auto signer = page(false);
        QVERIFY(signer);
        signer->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        stroke(pad, kFirstArea, 12);
        lift(pad, kFirstArea);
        settle();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(signer->received.size(), 2);
        QCOMPARE(signer->received[0], kOk);
        QVERIFY(inked(imageFromReply(signer->received[1]), kFirstArea) > 100);

        vpad::sendButton(pad, vpad::Button::Cancel);
        QTRY_COMPARE(signer->received.size(), 3);
        QCOMPARE(signer->received[2], kCancel);
        stroke(pad, kSecondArea, 12);
        lift(pad, kSecondArea);
        settle();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(signer->received.size(), 5);
        QCOMPARE(signer->received[3], kOk);
        const QImage second = imageFromReply(signer->received[4]);
        QCOMPARE(inked(second, kFirstArea), 0);
        QVERIFY(inked(second, kSecondArea) > 100);
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(signer->received.size(), 7);
        QCOMPARE(signer->received[5], kOk);
        QCOMPARE(signer->received[6], kUnsign);
    }
};

QTEST_MAIN(TestPageHandover)
#include "tst_pagehandover.moc"
