#include "tests/common/inprocess.h"
#include "tests/common/maskedframe.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"

#include <QtTest>

using namespace maskedframe;

namespace {
const QByteArray kSign = "\xe7\xad\xbe"; // 签, 3 bytes
// "签签TavoCloseSign签": the page's command among 3-byte characters; the third 签 at byte 19.
const QByteArray kMessage = kSign + kSign + "TavoCloseSign" + kSign;
constexpr int kThirdSign = 19;

QByteArray key(char seed)
{
    return QByteArray(1, seed) + char(seed * 3) + char(~seed) + char(seed ^ 0x5a);
}
} // namespace

// A page's text message whose frames end inside a character is served like any other: RFC 6455
// checks UTF-8 over the whole message, and a browser's frames may end anywhere (Chromium splits
// large messages at any byte). Through the real server, its pad session and the virtual pad.
class TestTextFrames : public QObject, private InProcessServer
{
    Q_OBJECT

private slots:
    void init() { startServer(); }
    void cleanup() { stopServer(); }

    void aMessageSplitInsideACharacterIsServed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("byteByByte");
        QTest::addColumn<QByteArray>("pong"); // the payload of the pong it must get too
        for (int at = 1; at <= 2; ++at) {
            const QByteArray frames = frame(Text, kMessage.left(kThirdSign + at), key('a')) +
                                      frame(kFin, kMessage.mid(kThirdSign + at), key('b'));
            QTest::addRow("two frames, split after byte %d of a 3-byte character", at)
                << frames << false << QByteArray();
            QTest::addRow("two frames split after byte %d, written a byte at a time", at)
                << frames << true << QByteArray();
        }
        QTest::addRow("three frames, a byte of the character in the middle one")
            << frame(Text, kMessage.left(kThirdSign + 1), key('c')) +
                   frame(Continuation, kMessage.mid(kThirdSign + 1, 1), key('d')) +
                   frame(kFin, kMessage.mid(kThirdSign + 2), key('e'))
            << false << QByteArray();
        QTest::addRow("a ping between the two frames")
            << frame(Text, kMessage.left(kThirdSign + 2), key('f')) +
                   frame(kFin | Ping, "between", key('g')) +
                   frame(kFin, kMessage.mid(kThirdSign + 2), key('h'))
            << false << QByteArray("between");
        QTest::addRow("the first character split, in the first frame's first byte")
            << frame(Text, kMessage.left(1), key('i')) + frame(kFin, kMessage.mid(1), key('j'))
            << false << QByteArray();
    }
    void aMessageSplitInsideACharacterIsServed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, byteByByte);
        QFETCH(QByteArray, pong);
        RawPage page;
        QVERIFY(page.open(port));
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        if (byteByByte) {
            for (const char byte : bytes) {
                page.socket.write(&byte, 1);
                page.socket.flush();
                QCoreApplication::processEvents();
            }
        } else {
            page.socket.write(bytes);
        }
        // The reply protocol 1 gives this command with the pad open.
        const QByteArray reply = kError.toUtf8();
        QVERIFY(QTest::qWaitFor(
            [&page, &reply] {
                return page.readSome().contains(reply) ||
                       page.socket.state() != QAbstractSocket::ConnectedState;
            },
            5000));
        bool whole = false;
        const QList<Frame> received = parse(page.received, &whole);
        QVERIFY(whole);
        QStringList seen;
        for (const Frame &f : received)
            seen << QStringLiteral("%1 %2").arg(f.opcode()).arg(QString::fromUtf8(f.payload));
        QStringList expected{QStringLiteral("1 ") + kError};
        if (!pong.isEmpty())
            expected.prepend(QStringLiteral("10 ") + QString::fromUtf8(pong));
        QCOMPARE(seen, expected);
        QCOMPARE(commands(pad), (QList<int>{4, 4}));
        // And no close after it: a ping's pong, which follows whatever the service wrote before
        // it read the ping, is the next frame.
        page.writeFrame(RawPage::Ping, true, "barrier");
        page.socket.flush();
        QVERIFY(QTest::qWaitFor(
            [&page, &received] {
                return parse(page.readSome()).size() > received.size() ||
                       page.socket.state() != QAbstractSocket::ConnectedState;
            },
            5000));
        QCOMPARE(page.socket.state(), QAbstractSocket::ConnectedState);
        const QList<Frame> after = parse(page.received).mid(received.size());
        QCOMPARE(after.size(), 1);
        QCOMPARE(after[0].opcode(), 10);
        QCOMPARE(after[0].payload, QByteArray("barrier"));
    }
};

QTEST_MAIN(TestTextFrames)
#include "tst_textframes.moc"
