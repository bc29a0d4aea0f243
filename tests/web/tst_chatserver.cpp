#include "app/desktopboxes.h"
#include "tests/common/boxwatcher.h"
#include "tests/common/firstfailure.h"
#include "tests/common/logcapture.h"
#include "tests/common/ports.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"

#include <QtTest>

#include <memory>

namespace {
const QString kLogin = QStringLiteral(" web  login");
const QString kRefusedBox = QStringLiteral("重复连接！|已有网页连接,请刷新网页！");

// Whether this machine has ::1 (the server serves it as well where it exists).
bool hasIpv6Loopback()
{
    return QTcpServer().listen(QHostAddress::LocalHostIPv6, 0);
}
// Whether the server holds a page's connection from that port.
bool hasPeer(const ChatServer &server, quint16 port)
{
    for (const QWebSocket *socket : server.findChildren<QWebSocket *>())
        if (socket->peerPort() == port)
            return true;
    return false;
}
} // namespace

// The server's acceptance rule: one active client, further pages refused with a box, sockets
// let go as they disconnect. No pad is involved: the replies to pad events show which page is
// the active client.
class TestChatServer : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<BoxWatcher> boxes;
    std::unique_ptr<ChatServer> server;
    std::unique_ptr<DesktopBoxes> desktop;
    quint16 port = 0;
    // Each function waits for the server a few times; a fault that breaks them all fails once.
    FirstFailure firstFailure{QStringLiteral("and a fault that fails one fails most")};

    std::unique_ptr<WsClient> connectPage() { return openPage(port); }

private slots:
    void init()
    {
        if (const QString why = firstFailure.skipReason(); !why.isEmpty())
            QSKIP(qPrintable(why));
        log = std::make_unique<LogCapture>();
        boxes = std::make_unique<BoxWatcher>();
        port = freePort();
        server = std::make_unique<ChatServer>(port);
        desktop = std::make_unique<DesktopBoxes>();
        connect(server.get(), &ChatServer::boxWanted, desktop.get(), &DesktopBoxes::show);
    }
    void cleanup()
    {
        firstFailure.note();
        server.reset();
        desktop.reset();
        boxes.reset();
        log.reset();
    }

    void listensAndLogsThePort()
    {
        QCOMPARE(log->lines(),
                 QStringList{QStringLiteral("Chatserver listening on port %1").arg(port)});
    }

    void portTakenIsReportedAndTakenOverOnceFree_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addRow("another program holds 127.0.0.1") << QStringLiteral("127.0.0.1");
        QTest::addRow("another program holds every address") << QStringLiteral("any");
        if (hasIpv6Loopback())
            QTest::addRow("another program holds ::1 only") << QStringLiteral("::1");
    }
    void portTakenIsReportedAndTakenOverOnceFree()
    {
        QFETCH(QString, held);
        server.reset();
        auto holder = std::make_unique<QTcpServer>();
        const QHostAddress address =
            held == QLatin1String("any") ? QHostAddress(QHostAddress::Any) : QHostAddress(held);
        QVERIFY(holder->listen(address, port));
        log->clear();
        ChatServer waiting(port);
        waiting.setListenRetryInterval(100);
        QVERIFY(!waiting.isListening());
        // One line naming the port and why, however many times it tries again.
        const QStringList failures =
            log->lines().filter(QStringLiteral("Chatserver cannot listen on port %1").arg(port));
        // Every address is held: both the IPv4 and the IPv6 loopback say so.
        QCOMPARE(failures.size(), held == QLatin1String("any") && hasIpv6Loopback() ? 2 : 1);
        QVERIFY2(failures.first().contains(QLatin1String("error \"")),
                 qPrintable(failures.first()));
        QTest::qWait(350);
        QCOMPARE(log->lines().filter(QLatin1String("cannot listen")).size(), failures.size());
        QCOMPARE(boxes->seen(), QStringList());
        if (held != QLatin1String("::1")) {
            QVERIFY(!log->contains(QStringLiteral("Chatserver listening on port %1").arg(port)));
            // A page meanwhile reaches the other program, not this server.
            WsClient page;
            page.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
            // The other program has it: this server can never see that connection.
            QTRY_VERIFY(holder->hasPendingConnections() || holder->waitForNewConnection(10));
            QVERIFY(!log->contains(kLogin));
        }

        holder.reset();
        // It tries again every 100 ms.
        QTRY_VERIFY_WITH_TIMEOUT(waiting.isListening(), 1000);
        QTRY_COMPARE(log->count(QStringLiteral("Chatserver listening on port %1").arg(port)), 1);
        auto page = openPage(port);
        QVERIFY(page);
        QTRY_COMPARE(log->count(kLogin), 1);
        waiting.on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(page->received, QStringList{kOk});
    }

    void servesBothLoopbackFamilies_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addRow("127.0.0.1") << QStringLiteral("127.0.0.1");
        if (hasIpv6Loopback())
            QTest::addRow("::1") << QStringLiteral("[::1]");
    }
    void servesBothLoopbackFamilies()
    {
        QFETCH(QString, host);
        QVERIFY(server->isListening());
        WsClient page;
        page.socket.open(QUrl(QStringLiteral("ws://%1:%2").arg(host).arg(port)));
        QTRY_COMPARE(log->count(kLogin), 1);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(page.received, QStringList{kOk});
    }

    // While this user's session is at the back the server does not listen, and every page it
    // had, the active one and a refused one, is closed with 1001; pad events reach nobody. Once
    // it is in front again it listens as at start, and a new page becomes the active one.
    void notServingLetsGoOfThePortAndEveryPage()
    {
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        auto refused = connectPage();
        QVERIFY(refused);
        QTRY_COMPARE(boxes->seen().size(), 1);

        server->setServing(false);
        QVERIFY(!server->isListening());
        QTRY_VERIFY(active->isDisconnected && refused->isDisconnected);
        for (WsClient *page : {active.get(), refused.get()}) {
            QCOMPARE(page->closeCode, int(QWebSocketProtocol::CloseCodeGoingAway));
            QCOMPARE(page->closeReason, QStringLiteral("session not active"));
        }
        QVERIFY(log->contains(
            QStringLiteral("the session is not active: stopped listening on port %1 and closed "
                           "the pad")
                .arg(port)));
        server->on_reciveCmd(PadEvent::Confirmed);
        QCOMPARE(active->received, QStringList());
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!probe.waitForConnected(2000));
        QCOMPARE(probe.error(), QAbstractSocket::ConnectionRefusedError);

        server->setServing(true);
        QVERIFY(server->isListening());
        QCOMPARE(log->count(QStringLiteral("Chatserver listening on port %1").arg(port)), 2);
        auto next = connectPage();
        QVERIFY(next);
        QTRY_COMPARE(log->count(kLogin), 2);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(next->received, QStringList{kOk});
        QCOMPARE(boxes->seen().size(), 1);
    }

    void firstPageBecomesActive()
    {
        auto page = connectPage();
        QVERIFY(page);
        QTRY_COMPARE(log->count(kLogin), 1);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(page->received, QStringList{kOk});
        QCOMPARE(boxes->seen(), QStringList());
    }

    void secondPageIsRefusedWhileTheFirstKeepsWorking()
    {
        auto first = connectPage();
        QVERIFY(first);
        QTRY_COMPARE(log->count(kLogin), 1);

        WsClient second;
        int step = 0;
        int openBoxesSeen = 0;
        QStringList linesForRefusedMessage{QStringLiteral("not yet")};
        boxes->whileOpen([&] {
            openBoxesSeen = qMax(openBoxesSeen, boxes->openBoxes().size());
            if (second.socket.state() != QAbstractSocket::ConnectedState)
                return false;
            if (step++ == 0) {
                // The box runs its own event loop: the first page is served meanwhile, the
                // refused page's commands are not even read.
                log->clear();
                second.send(QStringLiteral("TavoStartSign"));
                server->on_reciveCmd(PadEvent::Cancelled);
                return false;
            }
            if (first->received != QStringList{kCancel} || second.socket.bytesToWrite() > 0)
                return false;
            linesForRefusedMessage = log->lines();
            return true;
        });
        second.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_COMPARE(boxes->seen(), QStringList{kRefusedBox});
        QTRY_VERIFY(boxes->openBoxes().isEmpty());
        QCOMPARE(openBoxesSeen, 1);
        QCOMPARE(first->received, QStringList{kCancel});
        QCOMPARE(linesForRefusedMessage, QStringList()); // not read, so not logged

        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(first->received, (QStringList{kCancel, kOk}));
        // The refused page is held unread: its own ping would get no pong. The active page's
        // pong comes after whatever the server had written to either page before it.
        QVERIFY(first->settled());
        QVERIFY(second.received.isEmpty());
        QVERIFY(!second.isDisconnected); // refused, yet left open
        QCOMPARE(log->count(kLogin), 0);
        QCOMPARE(log->count(kLogin), 0);
    }

    void disconnects_data()
    {
        QTest::addColumn<bool>("activeLeaves");
        QTest::addColumn<bool>("newPageBecomesActive");
        QTest::addRow("the active page leaves while a refused one stays") << true << true;
        QTest::addRow("a refused page leaves: the active one is untouched") << false << false;
    }
    void disconnects()
    {
        QFETCH(bool, activeLeaves);
        QFETCH(bool, newPageBecomesActive);
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        auto refused = connectPage();
        QVERIFY(refused);
        QTRY_COMPARE(boxes->seen().size(), 1);

        WsClient *leaving = activeLeaves ? active.get() : refused.get();
        leaving->socket.close();
        QTRY_VERIFY(leaving->isDisconnected);

        auto third = connectPage();
        QVERIFY(third);
        if (newPageBecomesActive)
            QTRY_COMPARE(log->count(kLogin), 2);
        else
            QTRY_COMPARE(boxes->seen().size(), 2);

        server->on_reciveCmd(PadEvent::Confirmed);
        WsClient *expected = newPageBecomesActive ? third.get() : active.get();
        QTRY_COMPARE(expected->received, QStringList{kOk});
        // The others are refused and held unread (their own pings would get no pong): the
        // active page's pong comes after whatever the server had written to any page before.
        QVERIFY(expected->settled());
        for (WsClient *page : {active.get(), refused.get(), third.get()})
            if (page != expected)
                QVERIFY(page->received.isEmpty());
    }

    // Pad events that come while no page is active reach no page, not even the next one: its
    // first message is the answer to the event after it came.
    void eventsWithoutAPageAreDropped_data()
    {
        QTest::addColumn<bool>("aPageLeft");
        QTest::addRow("no page has come yet") << false;
        QTest::addRow("the active page has left") << true;
    }
    void eventsWithoutAPageAreDropped()
    {
        QFETCH(bool, aPageLeft);
        if (aPageLeft) {
            auto before = connectPage();
            QVERIFY(before);
            QTRY_COMPARE(log->count(kLogin), 1);
            before->socket.close();
            QTRY_VERIFY(log->contains(QStringLiteral("the active page left")));
        }
        for (int code : {0, 1, 2, 3, 4, -1})
            server->on_reciveCmd(PadEvent(code));
        auto page = connectPage();
        QVERIFY(page);
        QTRY_COMPARE(log->count(kLogin), aPageLeft ? 2 : 1);
        server->on_reciveCmd(PadEvent::Cancelled);
        QTRY_VERIFY(page->received.contains(kCancel));
        QCOMPARE(page->received, QStringList{kCancel});
    }

    // Whoever shows whether a page is active (the bus, --check) is told as the active page
    // comes and as it leaves, of either protocol; a refused page is no active page.
    void activePageIsTold_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("protocol");
        QTest::addRow("a protocol 1 page") << QStringLiteral("/") << 1;
        QTest::addRow("a protocol 2 page") << QStringLiteral("/v2") << 2;
    }
    void activePageIsTold()
    {
        QFETCH(QString, path);
        QFETCH(int, protocol);
        QSignalSpy told(server.get(), &ChatServer::activePageChanged);
        WsClient page;
        QVERIFY(page.open(port, path));
        QTRY_COMPARE(told.size(), 1);
        QCOMPARE(int(told[0][0].value<ActiveProtocol>()), protocol);
        WsClient refused;
        QVERIFY(refused.open(port, path));
        QTRY_VERIFY(boxes->seen().size() == 1 || refused.isDisconnected ||
                    !refused.received.isEmpty());
        refused.socket.close();
        QTRY_VERIFY(refused.isDisconnected);
        QCOMPARE(told.size(), 1);
        page.socket.close();
        QTRY_COMPARE(told.size(), 2);
        QCOMPARE(told[1][0].toInt(), 0);
        QTRY_VERIFY(page.isDisconnected);
        // The next page is told as the first was.
        WsClient next;
        QVERIFY(next.open(port, path));
        QTRY_COMPARE(told.size(), 3);
        QCOMPARE(told[2][0].toInt(), protocol);
    }

    // A page may leave while a box about it is still up; when the box closes, nothing may have
    // been freed beneath it, and the service goes on serving.
    void refusedPageLeavesWhileItsBoxIsOpen()
    {
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        WsClient refused;
        int polls = 0;
        boxes->whileOpen([&] {
            if (polls++ == 0)
                refused.socket.abort();
            return polls > 20;
        });
        refused.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_COMPARE(boxes->seen().size(), 1);
        QTRY_VERIFY(boxes->openBoxes().isEmpty());
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(active->received, QStringList{kOk});
    }

    void activePageLeavesWhileTheOpenFailureBoxIsUp()
    {
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        int polls = 0;
        boxes->whileOpen([&] {
            if (polls++ == 0)
                active->socket.abort();
            return polls > 20;
        });
        active->send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE(boxes->seen(), QStringList{QStringLiteral("提示|设备打开失败！")});
        QTRY_VERIFY(boxes->openBoxes().isEmpty());
        QVERIFY(log->contains(QStringLiteral("ret = -1")));
        QVERIFY(log->contains(QStringLiteral("open failed")));

        auto next = connectPage();
        QVERIFY(next);
        QTRY_COMPARE(log->count(kLogin), 2);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(next->received, QStringList{kOk});
    }

    // Pages opened and dropped in a loop must not pile up boxes, each with its own event loop.
    void refusalsWhileTheBoxIsUpOpenNoFurtherBox()
    {
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        std::vector<std::unique_ptr<WsClient>> refused;
        int mostBoxes = 0;
        boxes->whileOpen([&] {
            mostBoxes = qMax(mostBoxes, boxes->openBoxes().size());
            if (refused.size() < 20) {
                refused.push_back(std::make_unique<WsClient>());
                refused.back()->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
                if (refused.size() % 2)
                    refused.front()->socket.abort();
                return false;
            }
            // The first refusal beyond the box in the log word for word; those after it within
            // the second are summed up once it is over.
            return log->count(QStringLiteral(
                       "a box \"重复连接！\" is already open; no further one")) == 1 &&
                   !log->lines()
                        .filter(QStringLiteral("a box \"重复连接！\" is already open; no further one "
                                               "(repeated "))
                        .isEmpty();
        });
        WsClient first;
        first.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_COMPARE(boxes->seen().size(), 1);
        QTRY_VERIFY(boxes->openBoxes().isEmpty());
        QCOMPARE(mostBoxes, 1);
        QCOMPARE(log->count(kLogin), 1);

        // Once the box has closed, the next refusal shows one again.
        WsClient later;
        later.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_COMPARE(boxes->seen(), (QStringList{kRefusedBox, kRefusedBox}));
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(active->received, QStringList{kOk});
    }

    void allowedOrigins_data()
    {
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("served");
        const QStringList shop{"https://shop.example", "http://localhost:8080"};
        QTest::addRow("no list: a page of this machine")
            << QStringList() << "http://127.0.0.1:8642" << true;
        QTest::addRow("no list: a web site is refused")
            << QStringList() << "https://any.example" << false;
        QTest::addRow("*: every origin") << QStringList{"*"} << "http://any.example" << true;
        QTest::addRow("a listed origin") << shop << "http://localhost:8080" << true;
        QTest::addRow("a listed origin, spelt otherwise")
            << shop << "HTTPS://Shop.Example:443" << true;
        QTest::addRow("another origin") << shop << "https://evil.example" << false;
        QTest::addRow("a listed host on another port") << shop << "http://localhost:8081" << false;
        QTest::addRow("a listed host over another scheme")
            << shop << "http://shop.example" << false;
        QTest::addRow("a listed host without a port, on another port")
            << shop << "https://shop.example:8443" << false;
        QTest::addRow("a host that begins with a listed one")
            << shop << "https://shop.example.evil.com" << false;
        QTest::addRow("a subdomain of a listed host") << shop << "https://a.shop.example" << false;
        QTest::addRow("a sandboxed page's opaque origin") << shop << "null" << false;
        QTest::addRow("a local program sends no origin") << shop << "" << true;
    }
    void allowedOrigins()
    {
        QFETCH(QStringList, allowed);
        QFETCH(QString, origin);
        QFETCH(bool, served);
        server->setOriginPolicy(originPolicyFromEntries(allowed));
        auto active = connectPage(); // without an origin: always served
        QVERIFY(active);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(active->received, QStringList{kOk});
        active->socket.close();
        QTRY_VERIFY(active->isDisconnected);

        WsClient page(origin);
        QSignalSpy connected(&page.socket, &QWebSocket::connected);
        page.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_COMPARE(connected.size(), 1);
        // Served or refused, it is settled as the page connects: waited for no longer than a
        // close takes on this machine, whichever way it goes.
        const bool settled =
            QTest::qWaitFor([&] { return page.isDisconnected || log->count(kLogin) == 2; }, 3000);
        QVERIFY2(settled, "the page was neither served nor closed");
        QCOMPARE(!page.isDisconnected, served);
        if (served) {
            QCOMPARE(log->count(kLogin), 2);
            server->on_reciveCmd(PadEvent::Cancelled);
            QTRY_COMPARE(page.received, QStringList{kCancel});
        } else {
            // The page learns why: the handshake completes and the service closes at once.
            QCOMPARE(page.closeCode, int(QWebSocketProtocol::CloseCodePolicyViolated));
            QCOMPARE(page.closeReason, QStringLiteral("origin not allowed"));
            QVERIFY(log->contains(QStringLiteral("refused page from origin \"%1\"").arg(origin)));
            QCOMPARE(log->count(kLogin), 1);
            // It was never the active page: pad events reach nobody, and the next page is served.
            server->on_reciveCmd(PadEvent::Confirmed);
            auto next = connectPage();
            QVERIFY(next);
            QTRY_COMPARE(log->count(kLogin), 2);
            server->on_reciveCmd(PadEvent::Cancelled);
            QTRY_COMPARE(next->received, QStringList{kCancel});
            QVERIFY(page.received.isEmpty());
        }
        QCOMPARE(boxes->seen(), QStringList());
    }

    void refusedOriginCommandsReachNothing()
    {
        // A refused page that sends commands before the close reaches it opens no pad and gets
        // no reply. (Its close code is checked above: a Qt client that writes while the close
        // arrives may see the connection reset instead, as the service does not linger.)
        server->setOriginPolicy(originPolicyFromEntries({QStringLiteral("https://shop.example")}));
        WsClient page(QStringLiteral("https://evil.example"));
        connect(&page.socket, &QWebSocket::connected, &page, [&page] {
            page.send(QStringLiteral("TavoStartSign"));
            page.send(QStringLiteral("TavoCloseSign"));
        });
        page.socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        QTRY_VERIFY(page.isDisconnected);
        QTRY_VERIFY(
            log->contains(QStringLiteral("refused page from origin \"https://evil.example\"")));
        // Closed: nothing more can come.
        QVERIFY(page.received.isEmpty());
        QVERIFY(!log->contains(QStringLiteral("ret =")));
        QCOMPARE(log->count(kLogin), 0);
        QCOMPARE(boxes->seen(), QStringList());
    }

    // Every connection held may hold a message up to the bound on what one sends: one beyond
    // the connections held at once is closed at once with 1013; those held are untouched, and
    // once one has gone the next is held again.
    void connectionsBeyondTheBoundAreClosed()
    {
        auto active = connectPage();
        QVERIFY(active);
        QTRY_COMPARE(log->count(kLogin), 1);
        std::vector<std::unique_ptr<WsClient>> refused;
        for (int i = 1; i < ChatServer::kMaxConnections; ++i) {
            refused.push_back(connectPage());
            QVERIFY(refused.back());
        }
        RawPage beyond;
        QVERIFY(beyond.open(port));
        QVERIFY(beyond.waitForClosed(5000));
        QCOMPARE(beyond.closeCode(), 1013);
        QCOMPARE(beyond.closeReason(), QStringLiteral("too many connections"));
        QVERIFY(log->contains(QStringLiteral("closed a connection beyond the %1 held at once")
                                  .arg(ChatServer::kMaxConnections)));
        QCOMPARE(log->count(kLogin), 1);
        for (const auto &page : refused)
            QVERIFY(!page->isDisconnected);

        const quint16 leaving = refused.front()->socket.localPort();
        refused.front()->socket.close();
        QTRY_VERIFY(refused.front()->isDisconnected);
        // A refused page is not read: the server sees it go at its next look (a fraction of a
        // second).
        QTRY_VERIFY(!hasPeer(*server, leaving));
        WsClient again;
        QVERIFY(again.open(port));
        // Held, and so refused and unread: its own ping would get no pong. The server took it
        // in before it read the active page's ping.
        QVERIFY(active->settled());
        QVERIFY(hasPeer(*server, again.socket.localPort()));
        QVERIFY(!again.isDisconnected);
        QCOMPARE(log->count(QStringLiteral("closed a connection beyond the %1 held at once")
                                .arg(ChatServer::kMaxConnections)),
                 1);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(active->received, QStringList{kOk});
        QVERIFY(active->settled());
        QVERIFY(again.received.isEmpty());
    }

    // What a connection may send before its handshake is answered: a handshake within the bound
    // is answered as any other; a longer one never is, while other pages are served.
    void handshakeSizes_data()
    {
        QTest::addColumn<int>("headerLines"); // of 8,000 bytes each, as long as Qt takes one
        QTest::addColumn<bool>("answered");
        const int lines = int(ChatServer::kMaxHandshakeBytes / 8002);
        QTest::addRow("a handshake just within the bound") << lines - 1 << true;
        QTest::addRow("a handshake beyond the bound") << lines + 1 << false;
    }
    void handshakeSizes()
    {
        QFETCH(int, headerLines);
        QFETCH(bool, answered);
        QByteArray headers;
        for (int i = 0; i < headerLines; ++i)
            headers += "X-Padding-" + QByteArray::number(i) + ": " + QByteArray(7986, 'a') + "\r\n";
        RawPage page;
        QCOMPARE(page.open(port, headers, answered ? 5000 : 300), answered);
        QCOMPARE(log->count(kLogin), answered ? 1 : 0);
        QVERIFY(page.received.isEmpty());
        // The next page is refused when the first was answered, and is the active page when not.
        auto other = connectPage();
        QVERIFY(other);
        QTRY_COMPARE(log->count(kLogin), 1);
        server->on_reciveCmd(PadEvent::Confirmed);
        if (answered) {
            QTRY_VERIFY(page.readSome().contains("TavoOK"));
            // The other page is refused and unread: the active page's pong is the barrier.
            page.writeFrame(RawPage::Ping, true, "after");
            QTRY_VERIFY(page.readSome().contains(QByteArray("\x8a\x05"
                                                            "after")));
            QVERIFY(other->received.isEmpty());
        } else {
            QTRY_COMPARE(other->received, QStringList{kOk});
        }
    }

    // A page that sends pings, each answered with a pong, but reads nothing: once what the
    // server holds unsent for it passes the bound, it is dropped, and the next page is served.
    // (A refused page's pings are not even read, so they pile up nowhere.)
    void aPeerThatReadsNothingIsDropped()
    {
        RawPage page;
        QVERIFY(page.open(port));
        QTRY_COMPARE(log->count(kLogin), 1);
        // It takes no more than 4 KiB from the kernel: the pongs pile up there, then in the server.
        page.socket.setReadBufferSize(4096);
        const QByteArray pings = [] {
            QByteArray frames;
            for (int i = 0; i < 1024; ++i)
                frames += RawPage::frameHeader(RawPage::Ping, true, 125) + QByteArray(125, 'p');
            return frames;
        }();
        QElapsedTimer timer;
        timer.start();
        qint64 sent = 0;
        while (page.socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 20000 &&
               sent < 512 * 1024 * 1024) {
            if (page.socket.bytesToWrite() > pings.size())
                QTest::qWait(1);
            else
                sent += page.socket.write(pings);
        }
        QVERIFY2(page.waitForClosed(5000), qPrintable(QString::number(sent >> 20) + " MiB sent"));
        qInfo("dropped after %lld MiB of pings", sent >> 20);
        QVERIFY(log->lines()
                    .filter(QStringLiteral("closed a connection that reads nothing of what "
                                           "it is sent:"))
                    .size() == 1);
        auto next = connectPage();
        QVERIFY(next);
        QTRY_COMPARE(log->count(kLogin), 2);
        server->on_reciveCmd(PadEvent::Confirmed);
        QTRY_COMPARE(next->received, QStringList{kOk});
    }

    // (The active page's: a refused page's messages are not read.)
    void requestUrlIsLoggedFullyEncoded()
    {
        WsClient page;
        QVERIFY(page.open(port, QStringLiteral("/sign?page=a b&x=%C3%A9")));
        QTRY_COMPARE(log->count(kLogin), 1);
        log->clear();
        page.send(QStringLiteral("anything"));
        QTRY_VERIFY(!log->lines().isEmpty());
        QCOMPARE(log->lines().first(),
                 QStringLiteral("\"ws://127.0.0.1:%1/sign?page=a%20b&x=%C3%A9\"").arg(port));
    }
};

QTEST_MAIN(TestChatServer)
#include "tst_chatserver.moc"
