#include "tests/common/inprocess.h"
#include "tests/common/maskedframe.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

using namespace maskedframe;

namespace {
const QByteArray kSign = "\xe7\xad\xbe"; // 签, 3 bytes
// A page's command, the reply protocol 1 gives it with the pad open a text frame of its own.
const QByteArray kCommand = "TavoCloseSign";
// The same command behind a 3-byte character, split after its first byte over two frames.
const QByteArray kSplit = frame(Text, kSign.left(1), QByteArray("\x11\x22\x33\x44", 4)) +
                          frame(kFin, kSign.mid(1) + kCommand, QByteArray("\x55\x66\x77\x01", 4));
// The first of those frames alone: a text message begun, its first character not finished.
const QByteArray kSplitStart = frame(Text, kSign.left(1), QByteArray("\x11\x22\x33\x44", 4));

QByteArray request(quint16 port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// One connection written by hand: its request, maybe with frames behind it in the same write, and
// the server's frames after its 101 answer.
struct Page
{
    QTcpSocket socket;
    QByteArray received; // after the answer's head
    bool upgraded = false;

    bool open(quint16 port, const QByteArray &behind = QByteArray())
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write(request(port) + behind);
        QByteArray answer;
        if (!QTest::qWaitFor([&] { return (answer += socket.readAll()).contains("\r\n\r\n"); },
                             5000))
            return false;
        const int end = answer.indexOf("\r\n\r\n") + 4;
        upgraded = answer.startsWith("HTTP/1.1 101");
        received = answer.mid(end);
        return upgraded;
    }
    // The server's frames so far, all whole.
    QList<Frame> frames()
    {
        received += socket.readAll();
        return parse(received);
    }
    bool hasTextFrame()
    {
        const QList<Frame> all = frames();
        return std::any_of(all.begin(), all.end(),
                           [](const Frame &f) { return f.opcode() == Text; });
    }
    // The close frame's code, -1 until one came.
    int closeCode()
    {
        for (const Frame &f : frames())
            if (f.opcode() == Close && f.payload.size() >= 2)
                return qFromBigEndian<quint16>(f.payload.constData());
        return -1;
    }
    QString closeReason()
    {
        for (const Frame &f : frames())
            if (f.opcode() == Close)
                return QString::fromUtf8(f.payload.mid(2));
        return QString();
    }
    // No frame of the server is masked (RFC 6455 section 5.1).
    bool noneMasked()
    {
        const QList<Frame> all = frames();
        return std::none_of(all.begin(), all.end(), [](const Frame &f) { return f.masked; });
    }
};
} // namespace

// What a page's frames get from the real server on the wire: the same answers from the Qt 5 build
// and the Qt 6 build (Qt 6's frame mender and the tap in front of it included), with the same
// bounds and time-outs.
class TestPageFrames : public QObject, private InProcessServer
{
    Q_OBJECT

private slots:
    void init() { startServer(); }
    void cleanup() { stopServer(); }

private:
    // The answer the row's columns name: the command's reply or none, then the close (its code
    // and, where the service gives its own, its reason) or none; no server frame masked.
    void checkAnswer(Page &page)
    {
        QFETCH(bool, replied);
        QFETCH(int, closeCode);
        QFETCH(QString, reason);
        if (closeCode < 0) {
            QTRY_VERIFY(page.hasTextFrame());
            QCOMPARE(page.closeCode(), -1);
        } else {
            QTRY_COMPARE(page.closeCode(), closeCode);
            QCOMPARE(page.hasTextFrame(), replied);
            if (!reason.isEmpty())
                QCOMPARE(page.closeReason(), reason);
            // Nothing after the close frame, and the connection closed.
            QTRY_COMPARE(page.socket.state(), QAbstractSocket::UnconnectedState);
            QCOMPARE(page.frames().last().opcode(), quint8(Close));
        }
        QVERIFY(page.noneMasked());
    }

private slots:

    // Frames sent in the same write as the request, before its answer: read once the server has
    // the connection, and answered by a server's (unmasked) frames.
    void framesBehindTheRequest_data()
    {
        QTest::addColumn<QByteArray>("behind");
        QTest::addColumn<bool>("replied");   // the command's reply comes
        QTest::addColumn<int>("closeCode");  // -1: no close
        QTest::addColumn<QString>("reason"); // empty: Qt's own, not checked
        const QString own = QStringLiteral("unmasked frame");
        QTest::addRow("a command") << frame(kFin | Text, kCommand) << true << -1 << QString();
        QTest::addRow("a command split inside a character") << kSplit << true << -1 << QString();
        QTest::addRow("a command and a ping")
            << frame(kFin | Text, kCommand) + frame(kFin | Ping, "p") << true << -1 << QString();
        QTest::addRow("a frame with RSV1 set")
            << frame(kFin | 0x40 | Text, kCommand) << false << 1002 << QString();
        QTest::addRow("a continuation with nothing to continue")
            << frame(kFin | Continuation, kCommand) << false << 1002 << QString();
        QTest::addRow("a fragmented ping") << frame(Ping, "p") << false << 1002 << QString();
        QTest::addRow("an unmasked command")
            << unmasked(kFin | Text, kCommand) << false << 1002 << own;
        QTest::addRow("a command, then an unmasked one")
            << frame(kFin | Text, kCommand) + unmasked(kFin | Text, kCommand) << true << 1002
            << own;
    }
    void framesBehindTheRequest()
    {
        QFETCH(QByteArray, behind);
        Page page;
        QVERIFY(page.open(port, behind));
        checkAnswer(page);
    }

    // Frames on an open connection that break the protocol, many of them after a frame that ends
    // inside a character: each gets the answer it gets after any other frame, not one for the
    // character; an unmasked frame fails the connection after the frames before it are answered.
    void faultyFrames_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<bool>("replied");
        QTest::addColumn<int>("closeCode");
        QTest::addColumn<QString>("reason");
        const QString own = QStringLiteral("unmasked frame");
        const QByteArray rest = kSign.mid(1) + kCommand;
        QTest::addRow("a new text frame in the middle of the message")
            << kSplitStart + frame(kFin | Text, kCommand) << false << 1002 << QString();
        QTest::addRow("a new binary frame in the middle of the message")
            << kSplitStart + frame(kFin | Binary, kCommand) << false << 1002 << QString();
        QTest::addRow("RSV1 on the continuation")
            << kSplitStart + frame(kFin | 0x40, rest) << false << 1002 << QString();
        QTest::addRow("a fragmented ping between")
            << kSplitStart + frame(Ping, "p") << false << 1002 << QString();
        QTest::addRow("a ping of 126 bytes between")
            << kSplitStart + frame(kFin | Ping, QByteArray(126, 'p')) << false << 1002 << QString();
        QTest::addRow("the continuation unmasked")
            << kSplitStart + unmasked(kFin | Continuation, rest) << false << 1002 << own;
        QTest::addRow("an unmasked ping between")
            << kSplitStart + unmasked(kFin | Ping, "p") + frame(kFin, rest) << false << 1002 << own;
        QTest::addRow("a non-final unmasked text frame that ends inside a character")
            << unmasked(Text, kSign.left(1)) + frame(kFin, rest) << false << 1002 << own;
        QTest::addRow("an unmasked command")
            << unmasked(kFin | Text, kCommand) << false << 1002 << own;
        QTest::addRow("an unmasked close")
            << unmasked(kFin | Close, QByteArray("\x03\xe8", 2)) << false << 1002 << own;
        QTest::addRow("a command, then an unmasked one")
            << frame(kFin | Text, kCommand) + unmasked(kFin | Text, kCommand) << true << 1002
            << own;
        QTest::addRow("a command split inside a character, then an unmasked ping")
            << kSplit + unmasked(kFin | Ping, "p") << true << 1002 << own;
    }
    void faultyFrames()
    {
        QFETCH(QByteArray, frames);
        Page page;
        QVERIFY(page.open(port));
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        page.socket.write(frames);
        checkAnswer(page);
    }

    // A frame left unfinished: 5 s after its last bytes came, the connection is closed (1001), and
    // what it held goes with it.
    void anUnfinishedFrameTimesOut_data()
    {
        QTest::addColumn<QByteArray>("behind"); // in the request's write
        QTest::addColumn<QByteArray>("after");  // once upgraded
        const QByteArray partial =
            head(kFin | Text, 100) + QByteArray("\x01\x02\x03\x04", 4) + QByteArray(10, 'x');
        QTest::addRow("a text frame with 10 of its 100 bytes") << QByteArray() << partial;
        QTest::addRow("the same behind the request") << partial << QByteArray();
        QTest::addRow("the continuation of a split character, unfinished")
            << QByteArray() << kSplitStart + head(kFin, 100) + QByteArray(4, '\0') + "\xad\xbe";
        QTest::addRow("a frame of 2 MiB but its last byte")
            << QByteArray()
            << head(kFin | Binary, 2 * 1024 * 1024) + QByteArray(4, '\0') +
                   QByteArray(2 * 1024 * 1024 - 1, 'b');
    }
    void anUnfinishedFrameTimesOut()
    {
        QFETCH(QByteArray, behind);
        QFETCH(QByteArray, after);
        Page page;
        QVERIFY(page.open(port, behind));
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        QElapsedTimer clock;
        clock.start();
        if (!after.isEmpty()) {
            page.socket.write(after);
            QTRY_COMPARE(page.socket.bytesToWrite(), qint64(0));
            clock.start();
        }
        QTRY_VERIFY_WITH_TIMEOUT(page.closeCode() != -1, 5000 + 3000);
        const qint64 ms = clock.elapsed();
        QCOMPARE(page.closeCode(), 1001);
        QCOMPARE(page.closeReason(), QStringLiteral("Timeout when reading data from socket."));
        QVERIFY2(ms >= 5000 - 500, qPrintable(QString::number(ms)));
        QVERIFY(page.noneMasked());
    }
};

QTEST_MAIN(TestPageFrames)
#include "tst_pageframes.moc"
