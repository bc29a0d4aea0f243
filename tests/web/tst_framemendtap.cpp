#include "tests/common/maskedframe.h"
#include "web/framemendtap.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>
#include <utility>

using namespace maskedframe;

namespace {
constexpr quint64 kBound = 2 * 1024 * 1024;
const QByteArray kSign = "\xe7\xad\xbe"; // 签

// A QWebSocketServer with the tap wired as ChatServer wires it: at accept, on the
// QTcpServer's newConnection; mending from the QWebSocketServer's newConnection on.
struct TappedServer
{
    QWebSocketServer server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QTcpServer *tcp = nullptr;
    QStringList messages;
    QList<QPointer<FrameMendTap>> taps; // Qt deletes a socket soon after it is closed
    int closeCode = -1;
    QString closeReason;
    bool passedThroughAtClose = false;
    QObject context; // last: it goes first, and the handlers with it

    TappedServer()
    {
        tcp = server.findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
        QObject::connect(tcp, &QTcpServer::newConnection, &context, [this] {
            for (QTcpSocket *s :
                 tcp->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
                if (!s->findChild<FrameMendTap *>())
                    taps << new FrameMendTap(s, kBound);
        });
        QObject::connect(&server, &QWebSocketServer::newConnection, &context, [this] {
            QWebSocket *s = server.nextPendingConnection();
            FrameMendTap::handshakeDone(tcp, s);
            s->setParent(&server);
            s->setMaxAllowedIncomingFrameSize(kBound);
            s->setMaxAllowedIncomingMessageSize(kBound);
            QObject::connect(s, &QWebSocket::textMessageReceived, &context,
                             [this](const QString &m) { messages << m; });
            QObject::connect(s, &QWebSocket::disconnected, &context, [this, s] {
                closeCode = s->closeCode();
                closeReason = s->closeReason();
                for (const QPointer<FrameMendTap> &tap : std::as_const(taps))
                    passedThroughAtClose =
                        passedThroughAtClose || (tap && tap->mender().passingThrough());
            });
        });
        server.listen(QHostAddress::LocalHost, 0);
    }
};

QByteArray handshake(quint16 port)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Connects to the server and sends the handshake, with `early` behind it; what the server has
// answered once the answer's head is in (empty if nothing came within 5 s).
QByteArray upgrade(QTcpSocket &client, quint16 port, const QByteArray &early = QByteArray())
{
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000))
        return QByteArray();
    client.write(handshake(port) + early);
    QByteArray answer;
    (void)QTest::qWaitFor([&] { return (answer += client.readAll()).contains("\r\n\r\n"); }, 5000);
    return answer;
}

QByteArray key(char seed)
{
    return QByteArray(1, seed) + char(seed + 77) + char(~seed) + char(seed ^ 0x3c);
}
} // namespace

// The tap between a connection's QTcpSocket and Qt's QWebSocket: what Qt reads through it is the
// client's messages, whole, with nothing lost or read twice, on Qt 5 (which reads the socket from
// a queued call, after the tap's readyRead is over) as on Qt 6 (which reads it within readyRead);
// an unmasked frame fails the connection once Qt has read what came before it.
class TestFrameMendTap : public QObject
{
    Q_OBJECT

private slots:
    void rawFrames_data()
    {
        QTest::addColumn<QByteArray>("frames");
        QTest::addColumn<bool>("byteByByte");
        QTest::addColumn<QStringList>("messages");
        const QByteArray text = "a" + kSign + "b"; // 签 at byte 1
        const QStringList one{QString::fromUtf8(text)};
        for (int at = 1; at <= 2; ++at)
            for (const bool bytewise : {false, true})
                QTest::addRow("split after byte %d of a 3-byte character%s", at,
                              bytewise ? ", a byte at a time" : "")
                    << frame(Text, text.left(1 + at), key('a')) +
                           frame(kFin, text.mid(1 + at), key('b'))
                    << bytewise << one;
        QTest::addRow("a ping between, then a second message")
            << frame(Text, text.left(2), key('c')) + frame(kFin | Ping, "p", key('d')) +
                   frame(kFin, text.mid(2), key('e')) + frame(kFin | Text, "next", key('f'))
            << false << (one + QStringList{QStringLiteral("next")});
        QTest::addRow("a frame of 70000 bytes ending inside a character")
            << frame(Text, QByteArray(69999, 'x') + kSign.left(1), key('g')) +
                   frame(kFin, kSign.mid(1), key('h'))
            << false << QStringList{QString(69999, QLatin1Char('x')) + QChar(0x7b7e)};
    }
    void rawFrames()
    {
        QFETCH(QByteArray, frames);
        QFETCH(bool, byteByByte);
        QFETCH(QStringList, messages);
        TappedServer server;
        QTcpSocket client;
        QByteArray answer = upgrade(client, server.server.serverPort());
        QVERIFY(answer.contains("\r\n\r\n"));
        QVERIFY(answer.startsWith("HTTP/1.1 101"));
        QTRY_VERIFY(!server.taps.isEmpty() && server.taps.first()->mending());
        if (byteByByte) {
            for (const char byte : frames) {
                client.write(&byte, 1);
                client.flush();
                QCoreApplication::processEvents();
            }
        } else {
            client.write(frames);
        }
        QTRY_COMPARE(server.messages, messages);
        QTest::qWait(20);
        QCOMPARE(server.messages, messages);
        QCOMPARE(server.closeCode, -1);
        QVERIFY(!server.taps.first()->mender().passingThrough());
    }

    // Qt's own client splits a message at every 512 KiB, at any byte.
    void qtClient_data()
    {
        QTest::addColumn<int>("characters");
        QTest::addRow("1 MiB of 3-byte characters") << (1 << 20) / 3;
        QTest::addRow("2 MiB of 3-byte characters, at the bound") << int(kBound / 3);
    }
    void qtClient()
    {
        QFETCH(int, characters);
        TappedServer server;
        QWebSocket client;
        QSignalSpy connected(&client, &QWebSocket::connected);
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.server.serverPort())));
        QVERIFY(connected.wait(5000));
        const QString message(characters, QChar(0x7b7e));
        client.sendTextMessage(message);
        QTRY_COMPARE_WITH_TIMEOUT(server.messages.size(), 1, 10000);
        QVERIFY(server.messages.first() == message);
        QCOMPARE(server.closeCode, -1);
    }

    // Frames sent with the handshake, before its answer: the tap holds them until the server has
    // the connection, then mends them and has Qt read them.
    void framesBeforeTheAnswerAreHeldAndMended()
    {
        TappedServer server;
        QTcpSocket client;
        const QByteArray answer =
            upgrade(client, server.server.serverPort(), frame(Text, "e" + kSign.left(1), key('i')));
        QVERIFY(answer.contains("\r\n\r\n"));
        QVERIFY(answer.startsWith("HTTP/1.1 101"));
        QTRY_VERIFY(!server.taps.isEmpty() && server.taps.first()->mending());
        QCOMPARE(server.taps.first()->heldEarly(), qsizetype(0));
        // The rest as it comes: the message's end and a message of its own.
        client.write(frame(kFin, kSign.mid(1) + "rly", key('j')) +
                     frame(kFin | Text, "then", key('k')));
        QTRY_COMPARE(server.messages,
                     (QStringList{QString::fromUtf8("e" + kSign + "rly"), QStringLiteral("then")}));
        QCOMPARE(server.closeCode, -1);
    }

    // A message behind the request longer than the read buffer (64 KiB, as the server bounds it
    // before the answer): the tap holds what the buffer would, the kernel the rest, and the
    // message comes whole once the server has the connection.
    void aLongMessageBehindTheRequestComesWhole()
    {
        TappedServer server;
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.server.serverPort());
        QVERIFY(client.waitForConnected(5000));
        QTRY_VERIFY(!server.taps.isEmpty());
        QTcpSocket *accepted = qobject_cast<QTcpSocket *>(server.taps.first()->parent());
        QVERIFY(accepted);
        const qint64 cap = 64 * 1024;
        accepted->setReadBufferSize(cap);
        // Not a whole request yet: Qt's handshake waits, and so does the tap.
        const QByteArray request = handshake(server.server.serverPort());
        client.write(request.left(request.size() - 1));
        QTRY_COMPARE(accepted->bytesAvailable(), qint64(request.size() - 1));
        QCOMPARE(server.taps.first()->heldEarly(), qsizetype(0));
        const QByteArray message(200 * 1024, 'm');
        client.write(request.right(1) + frame(kFin | Text, message, key('n')));
        QTRY_COMPARE_WITH_TIMEOUT(server.messages, QStringList{QString::fromLatin1(message)},
                                  10000);
    }

    void anUnmaskedFrameIsRefused_data()
    {
        QTest::addColumn<QByteArray>("behind"); // in the request's write
        QTest::addColumn<QByteArray>("after");  // once the tap mends
        QTest::addColumn<QStringList>("messages");
        const QByteArray three = frame(kFin | Text, "first", key('o')) +
                                 unmasked(kFin | Text, "second") +
                                 frame(kFin | Text, "third", key('p'));
        QTest::addRow("a message, an unmasked one, a message")
            << QByteArray() << three << QStringList{QStringLiteral("first")};
        QTest::addRow("the same behind the request")
            << three << QByteArray() << QStringList{QStringLiteral("first")};
        QTest::addRow("the first behind the request, the rest after")
            << frame(kFin | Text, "first", key('o'))
            << unmasked(kFin | Text, "second") + frame(kFin | Text, "third", key('p'))
            << QStringList{QStringLiteral("first")};
        QTest::addRow("the unmasked continuation of a split character")
            << QByteArray()
            << frame(Text, "a" + kSign.left(1), key('q')) + unmasked(kFin, kSign.mid(1))
            << QStringList();
        QTest::addRow("an unmasked ping")
            << QByteArray() << unmasked(kFin | Ping, "p") << QStringList();
    }
    void anUnmaskedFrameIsRefused()
    {
        QFETCH(QByteArray, behind);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, messages);
        TappedServer server;
        QTcpSocket client;
        const QByteArray answer = upgrade(client, server.server.serverPort(), behind);
        QVERIFY(answer.startsWith("HTTP/1.1 101"));
        QByteArray received = answer.mid(answer.indexOf("\r\n\r\n") + 4);
        if (!after.isEmpty()) {
            QTRY_VERIFY(!server.taps.isEmpty() && server.taps.first() &&
                        server.taps.first()->mending());
            client.write(after);
        }
        QTRY_COMPARE(server.closeCode, 1002);
        QCOMPARE(server.closeReason, QStringLiteral("unmasked frame"));
        QCOMPARE(server.messages, messages);
        // The close frame reaches the client, unmasked, and the server closes the connection.
        QTRY_COMPARE(client.state(), QAbstractSocket::UnconnectedState);
        received += client.readAll();
        bool whole = false;
        const QList<Frame> got = parse(received, &whole);
        QVERIFY(whole);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().opcode(), quint8(Close));
        QVERIFY(!got.first().masked);
        QCOMPARE(got.first().payload, QByteArray("\x03\xea") + "unmasked frame");
    }

    // What the mender does not understand reaches Qt as it was sent, and Qt closes as it would.
    void aFrameWithRsvBitsGetsQtsOwnClose()
    {
        TappedServer server;
        QTcpSocket client;
        QByteArray answer = upgrade(client, server.server.serverPort());
        QVERIFY(answer.contains("\r\n\r\n"));
        QTRY_VERIFY(!server.taps.isEmpty() && server.taps.first()->mending());
        client.write(frame(kFin | 0x40 | Text, "x", key('l')));
        answer.clear();
        QVERIFY(QTest::qWaitFor([&] { return (answer += client.readAll()).size() >= 4; }, 5000));
        QCOMPARE(quint8(answer[0]), quint8(0x88));
        QCOMPARE(int(quint8(answer[2])) << 8 | quint8(answer[3]), 1002);
        client.write(frame(kFin | Close, answer.mid(2, 2), key('m')));
        QTRY_COMPARE(server.closeCode, 1002);
        QCOMPARE(server.closeReason, QStringLiteral("Rsv field is non-zero"));
        QVERIFY(server.passedThroughAtClose);
        QVERIFY(server.messages.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestFrameMendTap)
#include "tst_framemendtap.moc"
