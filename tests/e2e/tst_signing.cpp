#include "tests/common/firstfailure.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/signingdesk.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <memory>

namespace {
const quint16 kPort = 12349;

using strokes::imageFromReply;
using strokes::Sample;

// A connection that speaks raw bytes after a valid opening handshake.
std::unique_ptr<QTcpSocket> rawWebSocket()
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, kPort);
    if (!socket->waitForConnected(5000))
        return nullptr;
    socket->write("GET / HTTP/1.1\r\nHost: 127.0.0.1:12349\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket->waitForReadyRead(5000))
        answer += socket->readAll();
    if (!answer.startsWith("HTTP/1.1 101"))
        return nullptr;
    return socket;
}

QByteArray maskedFrame(quint8 first, const QByteArray &payload, qint64 claimedLength = -1)
{
    const qint64 length = claimedLength < 0 ? payload.size() : claimedLength;
    QByteArray frame;
    frame.append(char(first));
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else {
        frame.append(char(0x80 | 126));
        frame.append(char(length >> 8));
        frame.append(char(length & 0xff));
    }
    const QByteArray mask("\x11\x22\x33\x44", 4);
    frame.append(mask);
    for (int i = 0; i < payload.size(); ++i)
        frame.append(char(payload[i] ^ mask[i % 4]));
    return frame;
}

// Compares what the service sent for the recorded signature with the golden image, which was
// drawn apart from the service's canvas code and looked at by a person. On a difference, keeps
// the service's image beside the test for a person to look at and says where they differ.
QString differenceFromGolden(const QImage &image)
{
    const QString goldenPath = QStringLiteral(PADX42_GOLDEN);
    if (goldenPath.isEmpty()) {
        qWarning("no golden image for the stroke file %s: compared with the canvas code only",
                 PADX42_STROKES);
        return QString();
    }
    const QImage golden = QImage(goldenPath).convertToFormat(QImage::Format_ARGB32);
    if (golden.isNull())
        return QStringLiteral("cannot read the golden image ") + goldenPath;
    if (image.size() != golden.size())
        return QStringLiteral("the image is %1 x %2, the golden image %3 x %4")
            .arg(image.width())
            .arg(image.height())
            .arg(golden.width())
            .arg(golden.height());
    int differing = 0;
    QPoint first;
    for (int y = 0; y < golden.height(); ++y)
        for (int x = 0; x < golden.width(); ++x)
            if (image.pixel(x, y) != golden.pixel(x, y) && differing++ == 0)
                first = QPoint(x, y);
    if (differing == 0)
        return QString();
    const QString kept =
        QCoreApplication::applicationDirPath() + QStringLiteral("/failed-signature.png");
    image.save(kept);
    return QStringLiteral(
               "the service's image of the recorded signature differs from the golden image %1 "
               "at %2 pixels, first at %3,%4 (%5 there, %6 in the golden image). The service's "
               "image is kept as %7. If the drawing was meant to change, look at that image and "
               "replace the golden image with it, in a commit of its own.")
        .arg(goldenPath)
        .arg(differing)
        .arg(first.x())
        .arg(first.y())
        .arg(image.pixelColor(first).name(QColor::HexArgb))
        .arg(golden.pixelColor(first).name(QColor::HexArgb))
        .arg(kept);
}
} // namespace

// One run of the real program on the virtual pad, driven as a page and a signer would: a whole
// signing, the other buttons and commands, and bad input in between, in this order.
class TestSigning : public QObject
{
    Q_OBJECT

    Service service;
    PadWatch watch;
    std::unique_ptr<WsClient> page;
    QList<Sample> signature;
    QImage expected;
    // The functions run in order on one service and one page, each from the state that the one
    // before it leaves; after a failure the later ones would only fail again for the same fault.
    FirstFailure firstFailure{
        QStringLiteral("and this function starts from the state that it was to leave")};

    bool play(const QList<Sample> &samples)
    {
        const QString path = QDir::temp().filePath(
            QStringLiteral("padx42-e2e-%1.txt").arg(QCoreApplication::applicationPid()));
        if (!strokes::write(path, samples))
            return false;
        const QString answer = service.pad(QStringLiteral("play ") + path + QStringLiteral(" 200"));
        QFile::remove(path);
        return answer.startsWith(QLatin1String("ok"));
    }

private slots:
    void initTestCase()
    {
        signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 100, PADX42_STROKES);
        expected = strokes::render(signature);
        QVERIFY(expected.pixelColor(0, 0).alpha() == 0);
        const QString why = openSigningDesk(service, watch, page, kPort);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    void cleanupTestCase()
    {
        const QString report = closeSigningDesk(service, page);
        QVERIFY2(report.isEmpty(), qPrintable(report));
    }

    void init()
    {
        if (const QString why = firstFailure.skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
    }
    void cleanup() { firstFailure.note(); }

    void wholeSigning()
    {
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1}));
        QTRY_COMPARE(service.startsServed(), 1);
        QVERIFY(watch.events.contains(QStringLiteral("claimed 1")));
        QVERIFY(play(signature));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), 2, 10000);
        QCOMPARE(page->received[0], kOk);
        const QImage image = imageFromReply(page->received[1]);
        QCOMPARE(image.size(), QSize(800, 420));
        const QString fromGolden = differenceFromGolden(image);
        QVERIFY2(fromGolden.isEmpty(), qPrintable(fromGolden));
        QVERIFY(image == expected);
        const QImage saved = QImage(QFileInfo(QStringLiteral(PADX42_BINARY)).absolutePath() +
                                    QStringLiteral("/sign.png"))
                                 .convertToFormat(QImage::Format_ARGB32);
        QVERIFY(saved == expected);
        page->received.clear();
    }

    void unsignedConfirm()
    {
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE(page->received, (QStringList{kOk, kUnsign}));
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1, 1}));
        page->received.clear();
    }

    void cancel()
    {
        QCOMPARE(service.pad(QStringLiteral("button CNCL")), QStringLiteral("ok"));
        QTRY_COMPARE(page->received, QStringList{kCancel});
        page->received.clear();
    }

    void closeSign()
    {
        page->send(QStringLiteral("TavoCloseSign"));
        QTRY_COMPARE(page->received, QStringList{kError});
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1, 1, 4}));
        page->received.clear();
    }

    // Bad input while a signature is half written: nothing of it may crash the service, reach
    // the pad or lose the strokes.
    void badInputLosesNothing()
    {
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1, 1, 4, 1}));
        const int half = signature.size() / 2;
        QVERIFY(play(signature.mid(0, half)));

        // The active page: binary frames are ignored; a 1 MiB text holding a keyword is one.
        QByteArray noise(4096, Qt::Uninitialized);
        for (char &c : noise)
            c = char(QRandomGenerator::global()->bounded(256));
        page->socket.sendBinaryMessage(noise);
        page->socket.sendBinaryMessage(QByteArray());
        page->send(QString(1 << 20, QLatin1Char('x')) + QStringLiteral("TavoStartSign"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands().size(), 6, 10000);

        // Other connections: a malformed frame, a frame cut off by a reset, garbage before any
        // handshake, a handshake cut short.
        auto malformed = rawWebSocket();
        QVERIFY(malformed);
        // It is a refused page, whose frames are not read: it stays open, unanswered, until it
        // leaves.
        malformed->write(maskedFrame(0xFF, "bad")); // reserved bits and opcode
        malformed->flush();
        QVERIFY(!malformed->waitForReadyRead(100));
        QCOMPARE(malformed->state(), QAbstractSocket::ConnectedState);
        malformed->abort();
        auto cut = rawWebSocket();
        QVERIFY(cut);
        cut->write(maskedFrame(0x81, QByteArray(10, 'a'), 1000));
        cut->flush();
        cut->abort();
        QTcpSocket garbage;
        garbage.connectToHost(QHostAddress::LocalHost, kPort);
        QVERIFY(garbage.waitForConnected(5000));
        garbage.write(noise);
        garbage.flush();
        QTcpSocket shortHandshake;
        shortHandshake.connectToHost(QHostAddress::LocalHost, kPort);
        QVERIFY(shortHandshake.waitForConnected(5000));
        shortHandshake.write("GET / HTTP/1.1\r\nUpgrade: webs");
        shortHandshake.flush();
        shortHandshake.abort();
        garbage.abort();

        QVERIFY(play(signature.mid(half)));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), 2, 10000);
        QCOMPARE(page->received[0], kOk);
        QVERIFY(imageFromReply(page->received[1]) == expected);
        QCOMPARE(watch.commands(), (QList<int>{4, 1, 1, 4, 1, 1}));
        QVERIFY(service.running());
        page->received.clear();
    }

    void closeSocket()
    {
        page->send(QStringLiteral("TavoCloseSocket"));
        QTRY_VERIFY(page->isDisconnected);
        QCOMPARE(page->closeCode, 1000);
        QTRY_COMPARE(watch.commands(), (QList<int>{4, 1, 1, 4, 1, 1, 4}));
        QTRY_VERIFY(watch.events.contains(QStringLiteral("released 1")));
        QTRY_COMPARE(watch.events.last(), QStringLiteral("closed"));
        QVERIFY(service.log().contains(QLatin1String("TavoCloseSocket")));

        // The service goes on: the next page opens the pad again and signs.
        page = std::make_unique<WsClient>();
        QVERIFY(page->open(kPort));
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(watch.commands().size(), 9);
        QVERIFY(play(signature));
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(page->received.size(), 2, 10000);
        QVERIFY(imageFromReply(page->received[1]) == expected);
        QCOMPARE(service.log().count(QLatin1String("ret = 0")), 2);
    }
};

QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
