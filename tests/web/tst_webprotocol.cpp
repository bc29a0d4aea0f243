#include "tests/common/inprocess.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"
#include "web/protocol.h"

#include <QtTest>

#include <QFile>
#include <QImage>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {
const QString kOpenFailedBox = QStringLiteral("提示|设备打开失败！");
const int kBound = int(ChatServer::kMaxIncomingBytes);
const QString kTooMuch =
    QStringLiteral("closed a connection that sent more than %1 bytes at once: ").arg(kBound);

// A message of exactly size characters: filler with the keyword at the given place.
QString padded(const QString &keyword, int size, bool atEnd, QChar filler = QLatin1Char('x'))
{
    const QString fill(size - keyword.size(), filler);
    return atEnd ? fill + keyword : keyword + fill;
}

QString signPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
}

uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

QImage imageFromReply(const QString &reply)
{
    if (!reply.startsWith(kImagePrefix) || !reply.endsWith(QLatin1String("\"}")))
        return QImage();
    const QString base64 = reply.mid(kImagePrefix.size(), reply.size() - kImagePrefix.size() - 2);
    QImage image;
    image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "PNG");
    return image;
}

// Makes a file unwritable even for root (the immutable attribute), or for anyone else by its
// mode; undone on destruction.
class UnwritableFile
{
public:
    explicit UnwritableFile(const QString &file) : path(file)
    {
        if (geteuid() == 0)
            immutable = QProcess::execute("chattr", {"+i", path}) == 0;
        else
            ::chmod(QFile::encodeName(path).constData(), 0444);
    }
    ~UnwritableFile()
    {
        if (immutable)
            QProcess::execute("chattr", {"-i", path});
        else
            ::chmod(QFile::encodeName(path).constData(), 0644);
    }
    bool holds() const
    {
        QFile file(path);
        return !file.open(QIODevice::ReadWrite);
    }

private:
    QString path;
    bool immutable = false;
};
} // namespace

// The page's text commands and the replies to pad events, with a real client, the real reader
// thread and the real hidapi on the virtual bus.
class TestWebProtocol : public QObject, private InProcessServer
{
    Q_OBJECT

    std::unique_ptr<WsClient> connectPage() { return openPage(port); }
    // The reader has sent the current start's sign command and dropped what reached the host
    // before the pad took it: what the pad sends from now on belongs to the signing.
    bool startTaken() const
    {
        const PadRequests &state = server->padSession()->requestState();
        return state.signing.load() != 0 && state.startTaken.load() == state.restart.load();
    }
    void draw()
    {
        vpad::sendPen(pad, rawX(100), rawY(100), 0);
        vpad::sendPen(pad, rawX(500), rawY(300), 1000);
        vpad::sendPen(pad, rawX(700), rawY(100), 1000);
    }

private slots:
    void init()
    {
        QFile::remove(signPath());
        startServer();
    }
    void cleanup() { stopServer(); }

    void dispatch_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<int>>("padCommands");
        QTest::addColumn<QStringList>("replies");
        QTest::addColumn<bool>("closesTheSocket");
        QTest::addColumn<bool>("logsCloseSocket");
        const QList<int> start{4, 1};
        const QList<int> stop{4, 4};
        QTest::addRow("start") << "TavoStartSign" << start << QStringList() << false << false;
        QTest::addRow("start in capitals")
            << "TAVOSTARTSIGN" << start << QStringList() << false << false;
        QTest::addRow("start in small letters")
            << "tavostartsign" << start << QStringList() << false << false;
        QTest::addRow("start inside a JSON object")
            << R"({"type":"TavoStartSign"})" << start << QStringList() << false << false;
        QTest::addRow("close sign")
            << "TavoCloseSign" << stop << QStringList{kError} << false << false;
        QTest::addRow("close sign and start act as close sign")
            << "TavoStartSign/TavoCloseSign" << stop << QStringList{kError} << false << false;
        QTest::addRow("close socket") << "TavoCloseSocket" << stop << QStringList() << true << true;
        QTest::addRow("close socket and another keyword act as close socket")
            << "TavoCloseSign TavoCloseSocket TavoStartSign" << stop << QStringList() << true
            << true;
        QTest::addRow("an empty message closes without the close-socket line")
            << "" << stop << QStringList() << true << false;
        QTest::addRow("unknown text closes without the close-socket line")
            << "hello pad" << stop << QStringList() << true << false;
        // Messages up to the bound on what one connection may send are served as any other,
        // in the frames of 512 KiB that Qt's client sends them in.
        QTest::addRow("start at the end of a 1 MiB message")
            << padded(QStringLiteral("TavoStartSign"), 1 << 20, true) << start << QStringList()
            << false << false;
        QTest::addRow("close sign at the start of a message of the bound's size")
            << padded(QStringLiteral("TavoCloseSign"), kBound, false) << stop << QStringList{kError}
            << false << false;
        QTest::addRow("start at the end of the bound's size in bytes, 3-byte characters")
            << padded(QStringLiteral("TavoStartSign"), (kBound - 13) / 3 + 13, true, QChar(0x7b7e))
            << start << QStringList() << false << false;
    }
    void dispatch()
    {
        QFETCH(QString, message);
        QFETCH(QList<int>, padCommands);
        QFETCH(QStringList, replies);
        QFETCH(bool, closesTheSocket);
        QFETCH(bool, logsCloseSocket);
        auto page = connectPage();
        QVERIFY(page);
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        log->clear();
        page->send(message);
        // Settled: the close, or the answer to a TavoCloseSign after it (always a TavoError). A
        // start's sign command goes from the reader thread, and an end that comes first stops
        // it: the TavoCloseSign waits until the pad has had the message's own commands.
        if (!closesTheSocket) {
            QTRY_COMPARE(commands(pad), padCommands);
            page->send(QStringLiteral("TavoCloseSign"));
        }
        QTRY_VERIFY(page->isDisconnected || page->received.count(kError) > replies.count(kError));
        QCOMPARE(page->isDisconnected, closesTheSocket);
        QCOMPARE(commands(pad), closesTheSocket ? padCommands : padCommands + QList<int>{4});
        QCOMPARE(page->received, closesTheSocket ? replies : replies + QStringList{kError});
        QCOMPARE(log->lines().value(0), QStringLiteral("\"ws://127.0.0.1:%1/\"").arg(port));
        QCOMPARE(log->lines().value(1), QStringLiteral("ret = 0"));
        QCOMPARE(log->contains(QStringLiteral("TavoCloseSocket")), logsCloseSocket);
        if (closesTheSocket) {
            QCOMPARE(page->closeCode, 1000);
            QCOMPARE(page->closeReason, QString());
            QVERIFY(!vpad::isOpen(pad));
        } else {
            QVERIFY(vpad::isOpen(pad));
        }
        QCOMPARE(boxes->seen(), QStringList());
    }

    void signing()
    {
        auto page = connectPage();
        QVERIFY(page);
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QTRY_VERIFY(startTaken());
        draw();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(page->received.size(), 2);
        QCOMPARE(page->received[0], kOk);
        QVERIFY(log->contains(QStringLiteral("Path= \"%1\"").arg(signPath())));

        const QImage sent = imageFromReply(page->received[1]);
        QVERIFY2(!sent.isNull(), qPrintable(page->received[1].left(80)));
        QCOMPARE(sent.size(), QSize(800, 420));
        const QImage saved(signPath());
        QCOMPARE(sent.convertToFormat(QImage::Format_ARGB32),
                 saved.convertToFormat(QImage::Format_ARGB32));
        // Byte for byte sign.png's own content.
        QFile file(signPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(page->received[1], imageReply(file.readAll().toBase64()));
        QCOMPARE(qAlpha(sent.pixel(500, 300)), 255);
        QCOMPARE(qAlpha(sent.pixel(100, 300)), 0);

        // Confirm with nothing drawn since, then cancel; a further start only signs again.
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(page->received.size(), 4);
        QCOMPARE(page->received.mid(2), (QStringList{kOk, kUnsign}));
        vpad::sendButton(pad, vpad::Button::Cancel);
        QTRY_COMPARE(page->received.size(), 5);
        QCOMPARE(page->received[4], kCancel);
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1, 1, 1}));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
    }

    void eventReplies_data()
    {
        QTest::addColumn<int>("padEvent");
        QTest::addColumn<QStringList>("replies");
        QTest::addRow("0") << 0 << QStringList{kOk};
        QTest::addRow("2") << 2 << QStringList{kUnsign};
        QTest::addRow("3") << 3 << QStringList{kCancel};
        QTest::addRow("4 gets nothing") << 4 << QStringList();
        QTest::addRow("-1 gets nothing") << -1 << QStringList();
        QTest::addRow("1 with no image saved: an empty message")
            << 1 << QStringList{kImagePrefix + QStringLiteral("\"}")};
    }
    void eventReplies()
    {
        QFETCH(int, padEvent);
        QFETCH(QStringList, replies);
        auto page = connectPage();
        QVERIFY(page);
        QTRY_VERIFY(log->contains(QStringLiteral(" web  login")));
        server->on_reciveCmd(PadEvent(padEvent));
        server->on_reciveCmd(PadEvent::Confirmed); // a marker: everything before it has arrived
        QTRY_COMPARE(page->received, replies + QStringList{kOk});
        if (padEvent == 1)
            QVERIFY(log->contains(QStringLiteral("Path= \"%1\"").arg(signPath())));
    }

    void noPadShowsTheBoxEachTime()
    {
        vpad::reset();
        auto page = connectPage();
        QVERIFY(page);
        QElapsedTimer attempts;
        attempts.start();
        for (int i = 1; i <= 2; ++i) {
            page->send(QStringLiteral("TavoStartSign"));
            QTRY_COMPARE(boxes->seen().size(), i);
            QTRY_VERIFY(boxes->openBoxes().isEmpty());
        }
        // Both attempts were made within this time.
        const qint64 withinMs = attempts.elapsed();
        QCOMPARE(boxes->seen(), (QStringList{kOpenFailedBox, kOpenFailedBox}));
        // Each attempt is in the log: the first word for word, a repeat within the second summed
        // up once the second is over. A repeat after the second (a slow machine) is word for word
        // again.
        for (const QString &line : {QStringLiteral("ret = -1"), QStringLiteral("open failed")}) {
            const QString summed =
                line + QStringLiteral(" (repeated 1 more times within a second)");
            const auto told = [&] {
                const int word = log->count(line), sums = log->count(summed);
                return (word == 1 && sums == 1) || (word == 2 && sums == 0 && withinMs >= 1000);
            };
            QTRY_VERIFY2_WITH_TIMEOUT(told(), qPrintable(log->lines().join(QLatin1Char('\n'))),
                                      3000);
        }
        QVERIFY(page->received.isEmpty());
        QVERIFY(!page->isDisconnected);

        pad = vpad::plug();
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
    }

    // Every message still tries the pad while the box is up, but no further box opens.
    void messagesWhileTheOpenFailureBoxIsUpOpenNoFurtherBox()
    {
        vpad::reset();
        auto page = connectPage();
        QVERIFY(page);
        int sent = 0;
        int mostBoxes = 0;
        boxes->whileOpen([&] {
            mostBoxes = qMax(mostBoxes, boxes->openBoxes().size());
            if (sent < 10) {
                page->send(QStringLiteral("TavoStartSign"));
                ++sent;
                return false;
            }
            // All eleven tried the pad: the first in the log word for word, the ten repeats
            // within the second summed up once it is over.
            return log->count(
                       QStringLiteral("open failed (repeated 10 more times within a second)")) == 1;
        });
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(boxes->seen(), QStringList{kOpenFailedBox});
        QTRY_VERIFY(boxes->openBoxes().isEmpty());
        QCOMPARE(mostBoxes, 1);
        QCOMPARE(log->count(QStringLiteral("ret = -1")), 1);
        QCOMPARE(log->count(QStringLiteral("ret = -1 (repeated 10 more times within a second)")),
                 1);
        QCOMPARE(log->count(QStringLiteral("a box \"提示\" is already open; no further one")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(
            log->count(QStringLiteral("a box \"提示\" is already open; no further one (repeated 9 "
                                      "more times within a second)")),
            1, 3000);

        // With a pad plugged in meanwhile, the next message opens it.
        pad = vpad::plug();
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QVERIFY(page->received.isEmpty());
    }

    void afterCloseSocketANewPageOpensThePadAgain()
    {
        auto first = connectPage();
        QVERIFY(first);
        first->send(QStringLiteral("TavoStartSign"));
        first->send(QStringLiteral("TavoCloseSocket"));
        first->send(QStringLiteral("TavoStartSign")); // from a socket that is no longer active
        QTRY_VERIFY(first->isDisconnected);
        // The reader sends the start's sign command; a close that comes first ends the signing
        // before the pad has taken it, and then no sign command follows at all. Either way the
        // close command is the last, and a late start would show in the commands of the next
        // page's start below.
        const QList<int> firstCommands = commands(pad);
        QStringList shown;
        for (int command : firstCommands)
            shown << QString::number(command);
        QVERIFY2(firstCommands == (QList<int>{4, 1, 4}) || firstCommands == (QList<int>{4, 4}),
                 qPrintable(shown.join(QLatin1Char(' '))));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
        QVERIFY(!vpad::isOpen(pad));

        auto second = connectPage();
        QVERIFY(second);
        QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 2);
        second->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), firstCommands + (QList<int>{4, 1}));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 2);
        QCOMPARE(boxes->seen(), QStringList());
    }

    void aPageThatLeavesKeepsThePadConnection()
    {
        auto first = connectPage();
        QVERIFY(first);
        first->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        first->socket.close();
        QTRY_VERIFY(first->isDisconnected);
        QVERIFY(vpad::isOpen(pad));

        // Its signing ends with it: the pad is told to stop, before the server says it left.
        QTRY_VERIFY(log->contains(QStringLiteral("the active page left")));
        QCOMPARE(commands(pad), (QList<int>{4, 1, 4}));

        // Events while no page is active are dropped: the reader says so.
        vpad::sendButton(pad, vpad::Button::Cancel);
        QTRY_VERIFY(log->contains(
            QStringLiteral("the pad's cancel button, pressed outside a signing, goes to nobody")));

        auto second = connectPage();
        QVERIFY(second);
        second->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1, 4, 1}));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
        QTRY_VERIFY(startTaken());
        draw();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_VERIFY(second->received.size() >= 2);
        QCOMPARE(second->received.value(0), kOk);
        QVERIFY(!imageFromReply(second->received[1]).isNull());
    }

    // Pulled out while open and plugged in again: the next message opens the pad anew, whether
    // it comes from the same page or from the next one.
    void aPadUnpluggedWhileOpenIsOpenedAgain_data()
    {
        QTest::addColumn<bool>("pageLeaves");
        QTest::addRow("the page leaves meanwhile") << true;
        QTest::addRow("the page stays") << false;
    }
    void aPadUnpluggedWhileOpenIsOpenedAgain()
    {
        QFETCH(bool, pageLeaves);
        auto page = connectPage();
        QVERIFY(page);
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        vpad::unplug(pad);
        QTRY_VERIFY(server->padSession()->padGone());
        if (pageLeaves) {
            page->socket.close();
            QTRY_VERIFY(page->isDisconnected);
            page = connectPage();
            QVERIFY(page);
        }
        vpad::replug(pad);
        page->send(QStringLiteral("TavoStartSign"));
        // Settled: the pad opened again, or the sign command lost on the old connection.
        QTRY_VERIFY(log->count(QStringLiteral("ret = 0")) == 2 ||
                    log->contains(QStringLiteral("the pad did not take the sign command")));
        // Opened anew for that message, as its log says at once.
        QVERIFY(log->contains(QStringLiteral("the pad was unplugged; opening it again")));
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 2);
        // Both for the one message: the open, then the reader's sign command.
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1, 4, 1}));
        QVERIFY(!server->padSession()->padGone());
        QTRY_VERIFY(startTaken());
        draw();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(page->received.size(), 2);
        QCOMPARE(page->received[0], kOk);
        QVERIFY(!imageFromReply(page->received[1]).isNull());
    }

    void aRefusedPageCannotClose()
    {
        auto active = connectPage();
        QVERIFY(active);
        active->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        auto refused = connectPage();
        QVERIFY(refused);
        QTRY_COMPARE(boxes->seen().size(), 1);
        refused->send(QStringLiteral("TavoCloseSocket"));
        refused->send(QStringLiteral("unknown"));
        // A refused page is held unread, so its own ping would get no pong. Settled instead:
        // all of it handed to the kernel, then the active page's TavoCloseSign answered.
        QTRY_VERIFY(refused->socket.bytesToWrite() == 0);
        active->send(QStringLiteral("TavoCloseSign"));
        QTRY_COMPARE(active->received, QStringList{kError});
        QCOMPARE(commands(pad), (QList<int>{4, 1, 4}));
        QVERIFY(vpad::isOpen(pad));
        QVERIFY(!refused->isDisconnected);
        // The active page signs on, on the pad still open.
        active->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1, 4, 1}));
        QTRY_VERIFY(startTaken());
        vpad::sendButton(pad, vpad::Button::Cancel);
        QTRY_COMPARE(active->received, (QStringList{kError, kCancel}));
        QVERIFY(refused->received.isEmpty());
        QVERIFY(!refused->isDisconnected);
        QCOMPARE(log->count(QStringLiteral("TavoCloseSocket")), 0);
    }

    // One byte more than the bound from the active page: its connection is closed with 1009 as
    // soon as the frame's header or the message's last frame shows it. A refused page's frames
    // are never read at all: it stays open, unanswered. Either way nothing of it is acted on,
    // and the pad and the other page carry on.
    void tooMuchFromOneConnectionIsClosed_data()
    {
        QTest::addColumn<bool>("fromTheActivePage");
        QTest::addColumn<int>("opcode");
        QTest::addColumn<int>("frameBytes"); // 0: the header of one frame alone
        QTest::addColumn<QString>("reason");
        const QString message = QStringLiteral("Received message is too big.");
        const QString frame = QStringLiteral("Maximum framesize exceeded.");
        for (const bool active : {true, false}) {
            const char *who = active ? "active page" : "refused page";
            QTest::addRow("%s: text in frames of 64 KiB", who)
                << active << int(RawPage::Text) << 65536 << message;
            QTest::addRow("%s: binary in frames of 64 KiB", who)
                << active << int(RawPage::Binary) << 65536 << message;
            QTest::addRow("%s: the header of one frame", who)
                << active << int(RawPage::Text) << 0 << frame;
        }
    }
    void tooMuchFromOneConnectionIsClosed()
    {
        QFETCH(bool, fromTheActivePage);
        QFETCH(int, opcode);
        QFETCH(int, frameBytes);
        QFETCH(QString, reason);
        std::unique_ptr<WsClient> other;
        if (!fromTheActivePage) {
            other = connectPage();
            QVERIFY(other);
        }
        RawPage page;
        QVERIFY(page.open(port));
        QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 1);
        // The pad is open and signing for the active page.
        if (fromTheActivePage)
            page.writeFrame(RawPage::Text, true, "TavoStartSign");
        else
            other->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));

        // "TavoCloseSocket" first: acted on, it would close the pad.
        const QByteArray keyword = "TavoCloseSocket";
        if (frameBytes == 0) {
            page.socket.write(RawPage::frameHeader(RawPage::Opcode(opcode), true, kBound + 1) +
                              keyword);
        } else {
            page.writeFrame(RawPage::Opcode(opcode), false, keyword);
            page.stream(RawPage::Continuation, kBound + 1 - keyword.size(), frameBytes, 10000);
        }
        // A ping after it: the service answers it only once it has read all before it, so a pong
        // with no close before it means the message was taken whole.
        page.writeFrame(RawPage::Ping, true, "after");
        const QByteArray pong("\x8a\x05"
                              "after");
        if (!fromTheActivePage) {
            // All of it handed to the kernels, and the service has drained it unread.
            QTRY_VERIFY_WITH_TIMEOUT(page.socket.bytesToWrite() == 0, 20000);
            other->send(QStringLiteral("TavoCloseSign"));
            QTRY_COMPARE(other->received, QStringList{kError});
            QCOMPARE(commands(pad), (QList<int>{4, 1, 4}));
            QVERIFY(vpad::isOpen(pad));
            QVERIFY(!page.readSome().contains(pong));
            QCOMPARE(page.socket.state(), QAbstractSocket::ConnectedState);
            QVERIFY(!log->contains(kTooMuch));
            return;
        }
        QVERIFY(QTest::qWaitFor(
            [&page, &pong] {
                return page.readSome().contains(pong) ||
                       page.socket.state() == QAbstractSocket::UnconnectedState;
            },
            10000));
        QCOMPARE(page.closeCode(), 1009);
        QVERIFY(page.waitForClosed(10000));
        QTRY_VERIFY(log->contains(kTooMuch + QLatin1Char('"') + reason + QLatin1Char('"')));
        // The pad stays open; the active page closed for it ends its signing as it goes, and the
        // next page is served on the pad still open.
        const QList<int> afterClose{4, 1, 4};
        QTRY_COMPARE(commands(pad), afterClose);
        QVERIFY(vpad::isOpen(pad));
        other = connectPage();
        QVERIFY(other);
        QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 2);
        other->send(QStringLiteral("TavoCloseSign"));
        QTRY_COMPARE(other->received, QStringList{kError});
        QCOMPARE(commands(pad), afterClose + QList<int>{4});
        QCOMPARE(log->count(QStringLiteral("ret = 0")), 1);
    }

    // A page closed by the service may report its disconnect only after the next page has
    // become active; the next page stays active.
    void aFormerPageLeavingLateLeavesTheNewOneActive()
    {
        auto first = connectPage();
        QVERIFY(first);
        first->send(QStringLiteral("unknown"));
        QTRY_VERIFY(!vpad::isOpen(pad) && commands(pad).size() == 2);
        // The first page has not answered the close yet when the second arrives.
        auto second = connectPage();
        QVERIFY(second);
        QTRY_COMPARE(log->count(QStringLiteral(" web  login")), 2);
        QTRY_VERIFY(first->isDisconnected);
        server->on_reciveCmd(PadEvent::Cancelled);
        QTRY_COMPARE(second->received, QStringList{kCancel});
    }

    // The image file cannot be written and an older signature lies there: the page gets an
    // empty image, never the older one.
    void anUnwritableImageIsNeverSentStale()
    {
        QImage old(800, 420, QImage::Format_ARGB32);
        old.fill(Qt::red);
        QVERIFY(old.save(signPath()));
        UnwritableFile guard(signPath());
        if (!guard.holds())
            QSKIP("cannot make sign.png unwritable here (no chattr, or running with privileges)");

        auto page = connectPage();
        QVERIFY(page);
        page->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(commands(pad), (QList<int>{4, 1}));
        QTRY_VERIFY(startTaken());
        draw();
        vpad::sendButton(pad, vpad::Button::Confirm);
        QTRY_COMPARE(page->received.size(), 2);
        QCOMPARE(page->received, (QStringList{kOk, kImagePrefix + QStringLiteral("\"}")}));
        QVERIFY(log->contains(
            QStringLiteral("the signature image could not be written: \"%1\"").arg(signPath())));
    }
};

QTEST_MAIN(TestWebProtocol)
#include "tst_webprotocol.moc"
