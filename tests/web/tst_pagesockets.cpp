#include "tests/common/logcapture.h"
#include "tests/common/passer.h"
#include "tests/common/ports.h"
#include "tests/common/rawpage.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"
#include "web/pagelistener.h"
#include "web/pagesockets.h"

#include <QtTest>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <sys/ioctl.h>

namespace {

const QString kLogin = QStringLiteral(" web  login");

// The server's end of a page's connection: the accepted or passed QTcpSocket whose peer is the
// page's socket.
QTcpSocket *serverEndOf(ChatServer &server, quint16 pagePort, quint16 serverPort)
{
    for (QTcpServer *tcp : server.findChildren<QTcpServer *>())
        for (QTcpSocket *s : tcp->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
            if (s->peerPort() == pagePort && s->localPort() == serverPort)
                return s;
    return nullptr;
}
QTcpSocket *serverEndOf(ChatServer &server, const QWebSocket &page)
{
    return serverEndOf(server, page.localPort(), page.peerPort());
}

// What the kernel holds received for the socket and nobody has read yet.
int kernelUnread(const QTcpSocket *socket)
{
    int bytes = -1;
    return ::ioctl(int(socket->socketDescriptor()), FIONREAD, &bytes) == 0 ? bytes : -1;
}

} // namespace

// The server's pages' TCP sockets: every one at no delay, the listening sockets with the longest
// backlog the system allows, and a refused page held unread for as long as it stays.
class TestPageSockets : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<ChatServer> server;
    std::unique_ptr<Passer> passer;
    quint16 port = 0;

    std::unique_ptr<WsClient> connectPage(bool passed)
    {
        auto page = std::make_unique<WsClient>();
        if (!page->open(passed ? passer->serverPort() : port))
            return nullptr;
        return page;
    }

private slots:
    void init()
    {
        log = std::make_unique<LogCapture>();
        port = freePort();
        server = std::make_unique<ChatServer>(port);
        QTRY_VERIFY(server->isListening());
        passer = std::make_unique<Passer>(server.get());
        QVERIFY(passer->listen(QHostAddress::LocalHost, 0));
    }
    void cleanup()
    {
        passer.reset();
        server.reset();
        log.reset();
    }

    void lowDelayIsSetAndReadBack()
    {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(socket.waitForConnected(5000));
        QVERIFY(!hasLowDelay(socket.socketDescriptor()));
        setLowDelay(&socket);
        QVERIFY(hasLowDelay(socket.socketDescriptor()));
        QVERIFY(!hasLowDelay(-1));
    }

    // What a new connection's watchers look at: only the sockets since the newest marked one, in
    // the order they came; other children are passed over.
    void socketsSinceMarkedAreTheNewestOnly_data()
    {
        QTest::addColumn<QString>("marks"); // one letter a child: m marked, u unmarked, o other
        QTest::addColumn<QList<int>>("expected");
        QTest::addRow("none marked: all of them") << "uuu" << QList<int>{0, 1, 2};
        QTest::addRow("all marked: none") << "mmm" << QList<int>{};
        QTest::addRow("the newest after the last marked") << "mmuu" << QList<int>{2, 3};
        QTest::addRow("an unmarked one before a marked one is not looked at again")
            << "umu" << QList<int>{2};
        QTest::addRow("other children in between are passed over") << "moouou" << QList<int>{3, 5};
        QTest::addRow("no children") << "" << QList<int>{};
    }
    void socketsSinceMarkedAreTheNewestOnly()
    {
        QFETCH(QString, marks);
        QFETCH(QList<int>, expected);
        QTcpServer tcp;
        QList<QObject *> children;
        for (const QChar c : marks) {
            QObject *child = c == QLatin1Char('o') ? new QObject(&tcp) : new QTcpSocket(&tcp);
            if (c == QLatin1Char('m'))
                child->setProperty("mark", true);
            children.append(child);
        }
        QList<int> got;
        for (QTcpSocket *socket : socketsSinceMarked(&tcp, "mark"))
            got.append(int(children.indexOf(socket)));
        QCOMPARE(got, expected);
    }

    // Every page's socket, the active page's and a refused one's, accepted by the server or
    // passed to it, sends each reply at once.
    void everyPageSocketHasNoDelay_data()
    {
        QTest::addColumn<bool>("passed");
        QTest::addRow("accepted by the server") << false;
        QTest::addRow("passed by the port keeper") << true;
    }
    void everyPageSocketHasNoDelay()
    {
        QFETCH(bool, passed);
        server->setPortMode(passed ? ChatServer::TakesPassedSockets : ChatServer::ListensItself);
        QTRY_VERIFY(passed || server->isListening());
        auto active = connectPage(passed);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        auto refused = connectPage(passed);
        QVERIFY(refused);
        for (WsClient *page : {active.get(), refused.get()}) {
            const QTcpSocket *end = serverEndOf(*server, page->socket);
            QVERIFY(end);
            QVERIFY(hasLowDelay(end->socketDescriptor()));
        }
    }

    // Qt's own backlog is 50; the kernel caps what it is asked at net.core.somaxconn.
    void theListeningSocketsTakeTheSystemsLongestBacklog()
    {
        const int most = systemListenBacklog();
        QVERIFY(most > 0);
        const QList<PageListener *> listening = server->findChildren<PageListener *>();
        QVERIFY(!listening.isEmpty());
        for (const QTcpServer *tcp : listening) {
            QVERIFY(tcp->isListening());
            QCOMPARE(listenBacklog(tcp->socketDescriptor()), most);
        }
        // And so again after the server stopped listening and listens anew.
        server->setServing(false);
        server->setServing(true);
        QTRY_VERIFY(server->isListening());
        for (const QTcpServer *tcp : server->findChildren<PageListener *>())
            QCOMPARE(listenBacklog(tcp->socketDescriptor()), most);
        QCOMPARE(listenBacklog(-1), -1);
    }

    // A refused page that floods the service: what it sends stays in the kernel, unread and
    // unanswered, while the active page is served; once it hangs up, its socket goes.
    void aRefusedPagesFloodStaysInTheKernel()
    {
        auto active = connectPage(false);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        auto refused = connectPage(false);
        QVERIFY(refused);
        QPointer<QTcpSocket> end = serverEndOf(*server, refused->socket);
        QVERIFY(end);
        log->clear();

        int pongs = 0;
        connect(&refused->socket, &QWebSocket::pong, this, [&pongs] { ++pongs; });
        refused->socket.ping();
        const QString message(1024 * 1024, QLatin1Char('x')); // a message below the bound
        for (int i = 0; i < 12; ++i)
            refused->socket.sendTextMessage(message);
        // The kernel takes what its receive window allows (64 KiB and more) for the server,
        // which reads one byte at most.
        QTRY_VERIFY2(kernelUnread(end) >= 32 * 1024,
                     qPrintable(QString::number(kernelUnread(end))));
        QVERIFY(end->bytesAvailable() <= RefusedHold::kHeldReadBytes);
        // Meanwhile the active page is served as ever.
        for (int round = 0; round < 3; ++round) {
            server->on_reciveCmd(PadEvent::Cancelled);
            QTRY_COMPARE(active->received.size(), round + 1);
        }
        // It is drained by at most 256 KiB every 200 ms.
        QVERIFY(refused->socket.bytesToWrite() > 8 * 1024 * 1024);
        QVERIFY(end->bytesAvailable() <= RefusedHold::kHeldReadBytes);
        QCOMPARE(log->lines(), QStringList());
        QCOMPARE(pongs, 0);
        QVERIFY(refused->received.isEmpty());

        QPointer<QTcpSocket> activeEnd = serverEndOf(*server, active->socket);
        active->socket.abort();
        QTRY_VERIFY(!activeEnd);
        // What the kernels still hold for it (some megabytes) drains within seconds; then its end
        // is seen.
        refused->socket.abort();
        QTRY_VERIFY_WITH_TIMEOUT(!end, 30000);
        // It was let go as every socket is: its place is free again.
        auto next = connectPage(false);
        QVERIFY(next);
        QVERIFY(serverEndOf(*server, next->socket));
    }

    // Refused pages that hang up right after their handshake, more of them than the server holds
    // at once: each is let go, however soon its end came, so that the next page still has room.
    void refusedPagesThatHangUpAtOnceAreLetGo()
    {
        auto active = connectPage(false);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        for (int i = 0; i < 2 * ChatServer::kMaxConnections; ++i) {
            RawPage page;
            QVERIFY(page.open(port));
            page.socket.abort();
        }
        QTRY_COMPARE(server->findChildren<QWebSocket *>().size(), 1);
        auto next = connectPage(false);
        QVERIFY(next);
        QTRY_COMPARE(server->findChildren<RefusedHold *>().size(), 1);
        QVERIFY(!next->isDisconnected);
        QVERIFY(!log->contains(QStringLiteral("closed a connection beyond the")));
    }

    // A page of protocol 2 that connects while another is active is told it is busy and closed,
    // and the connection ends right behind the close frame, whether or not the page answers it:
    // what it floods the service with after its handshake is never read, and costs a held place
    // for no time.
    void aBusyPageIsClosedAtOnceAndItsFloodNotRead()
    {
        auto active = connectPage(false);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        log->clear();
        RawPage busy;
        QVERIFY(busy.open(port, QByteArray(), 5000, "/v2"));
        connect(&busy.socket, &QTcpSocket::readyRead, this, [&busy] { busy.readSome(); });
        busy.readSome();
        // Messages at once, as a page sends its first command, and a ping; it never answers the
        // close.
        const QByteArray message(64 * 1024, 'x');
        for (int i = 0; i < 48 && busy.socket.state() == QAbstractSocket::ConnectedState; ++i) {
            busy.writeFrame(RawPage::Text, true, message);
            busy.writeFrame(RawPage::Ping, true, "p");
            busy.socket.flush();
        }
        QTRY_VERIFY(busy.socket.state() == QAbstractSocket::UnconnectedState);
        // Told, and closed with 4001 "busy"; no pong.
        const QByteArray told = QByteArray("\x81\x17") + R"({"typeName":"PadxBusy"})" +
                                QByteArray("\x88\x06\x0f\xa1") + "busy";
        QCOMPARE(busy.received, told);
        QTRY_COMPARE(server->findChildren<QWebSocket *>().size(), 1);
        QCOMPARE(server->findChildren<RefusedHold *>().size(), 0);
        // Nothing of it was read as a message (each would log its URL); the active page is
        // served as ever.
        QVERIFY2(!log->contains(QStringLiteral("/v2")), qPrintable(log->lines().join('\n')));
        server->on_reciveCmd(PadEvent::Cancelled);
        QTRY_COMPARE(active->received.size(), 1);
        QVERIFY(!active->isDisconnected);
    }

    // A busy page that answers the close at once is let go at once.
    void aBusyPageThatAnswersTheCloseIsLetGo()
    {
        auto active = connectPage(false);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        WsClient busy;
        QVERIFY(busy.open(port, QStringLiteral("/v2")));
        QTRY_VERIFY(busy.isDisconnected);
        QCOMPARE(busy.closeCode, 4001);
        QCOMPARE(busy.closeReason, QStringLiteral("busy"));
        QTRY_COMPARE(server->findChildren<RefusedHold *>().size(), 0);
        QTRY_COMPARE(server->findChildren<QWebSocket *>().size(), 1);
    }

    // The service's own close reaches a held page as any other: its close frame goes out and
    // the page's answer is read.
    void aHeldPageGetsTheServicesClose()
    {
        auto active = connectPage(false);
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        auto refused = connectPage(false);
        QVERIFY(refused);
        QTRY_COMPARE(server->findChildren<RefusedHold *>().size(), 1);
        server->setServing(false);
        QTRY_VERIFY(refused->isDisconnected);
        QCOMPARE(refused->closeCode, kCloseSessionNotActive.code);
        QCOMPARE(refused->closeReason, QString::fromLatin1(kCloseSessionNotActive.reason));
        QTRY_VERIFY(active->isDisconnected);
    }
};

QTEST_MAIN(TestPageSockets)
#include "tst_pagesockets.moc"
