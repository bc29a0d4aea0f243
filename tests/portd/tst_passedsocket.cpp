// A socket the port keeper passes goes through the server's own admission: the handshake, the
// origin and peer checks, the bounds on what it may send and hold, the connection cap. The
// keeper is stood in for by a QTcpServer of the test that hands each connection's descriptor to
// ChatServer::takeConnection, as PortKeeper does with what it receives.
#include "tests/common/logcapture.h"
#include "tests/common/passer.h"
#include "tests/common/ports.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace {
const QString kLogin = QStringLiteral(" web  login");

} // namespace

class TestPassedSocket : public QObject
{
    Q_OBJECT

    std::unique_ptr<LogCapture> log;
    std::unique_ptr<ChatServer> server;
    std::unique_ptr<Passer> passer;
    quint16 port = 0; // the server's own port, which it must leave alone

private slots:
    void init()
    {
        log = std::make_unique<LogCapture>();
        port = freePort();
        server = std::make_unique<ChatServer>(port, nullptr, ChatServer::TakesPassedSockets);
        passer = std::make_unique<Passer>(server.get());
        QVERIFY(passer->listen(QHostAddress::LocalHost, 0));
    }
    void cleanup()
    {
        passer.reset();
        server.reset();
        log.reset();
    }

    void listensOnNothing()
    {
        QVERIFY(!server->isListening());
        QTcpServer probe;
        QVERIFY2(probe.listen(QHostAddress::LocalHost, port), "the server took its port");
    }

    // The same checks as for a socket the server accepted itself.
    void admission_data()
    {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<int>("closeCode");
        QTest::addColumn<QString>("closeReason");
        QTest::newRow("a local program, no Origin") << QString() << true << -1 << QString();
        QTest::newRow("a page of this machine")
            << QStringLiteral("http://127.0.0.1:8642") << true << -1 << QString();
        QTest::newRow("a page from elsewhere") << QStringLiteral("https://evil.example") << false
                                               << 1008 << QStringLiteral("origin not allowed");
    }
    void admission()
    {
        QFETCH(QString, origin);
        QFETCH(bool, loggedIn);
        QFETCH(int, closeCode);
        QFETCH(QString, closeReason);
        WsClient page(origin);
        QVERIFY(page.open(passer->serverPort()));
        if (loggedIn) {
            QTRY_COMPARE_WITH_TIMEOUT(log->count(kLogin), 1, 5000);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(page.isDisconnected, 5000);
        QCOMPARE(page.closeCode, closeCode);
        QCOMPARE(page.closeReason, closeReason);
        QCOMPARE(log->count(kLogin), 0);
    }

    // What a passed socket may send before its handshake is answered: 64 KiB.
    void handshakeBound()
    {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, passer->serverPort());
        QVERIFY(raw.waitForConnected(5000));
        auto bounded = [this] {
            for (QTcpSocket *s : server->findChildren<QTcpSocket *>())
                if (s->readBufferSize() == 64 * 1024)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(bounded(), 5000);
    }

    // 32 unfinished handshakes of one user: the 33rd passed one takes the place of the oldest.
    void handshakeCap()
    {
        std::vector<std::unique_ptr<QTcpSocket>> raw;
        for (int i = 0; i < 33; ++i) {
            raw.push_back(std::make_unique<QTcpSocket>());
            raw.back()->connectToHost(QHostAddress::LocalHost, passer->serverPort());
            QVERIFY(raw.back()->waitForConnected(5000));
            // One at a time, so that the first is the oldest.
            if (i < 32)
                QTRY_COMPARE_WITH_TIMEOUT(server->findChildren<QTcpSocket *>().size(), i + 1, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(raw.front()->state(), QAbstractSocket::UnconnectedState, 5000);
        for (size_t i = 1; i < raw.size(); ++i)
            QCOMPARE(raw[i]->state(), QAbstractSocket::ConnectedState);
        const QStringList lines = log->lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [](const QString &l) {
                                 return l.contains(QStringLiteral("whose handshake was not "
                                                                  "complete: its oldest"));
                             }),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    }

    // 24 connections at once; the 25th passed one is closed with 1013.
    void connectionCap()
    {
        std::vector<std::unique_ptr<WsClient>> pages;
        for (int i = 0; i < 24; ++i) {
            pages.push_back(std::make_unique<WsClient>());
            QVERIFY2(pages.back()->open(passer->serverPort()), qPrintable(QString::number(i)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(log->count(kLogin), 1, 5000);
        WsClient extra;
        QVERIFY(extra.open(passer->serverPort()));
        // Qt's client takes 1013 for no close code of its own (keeper.sh reads the code itself).
        QTRY_VERIFY_WITH_TIMEOUT(extra.isDisconnected, 5000);
        QCOMPARE(log->count(QStringLiteral("closed a connection beyond the 24 held at once")), 1);
        for (const auto &p : pages)
            QVERIFY(!p->isDisconnected);
    }

    // While its session is at the back, a socket passed all the same is closed unanswered.
    void notServing()
    {
        server->setServing(false);
        WsClient page;
        QVERIFY(!page.open(passer->serverPort()));
        QCOMPARE(log->count(kLogin), 0);
        server->setServing(true);
        QVERIFY(!server->isListening());
        QVERIFY(page.open(passer->serverPort()));
        QTRY_COMPARE_WITH_TIMEOUT(log->count(kLogin), 1, 5000);
    }

    // From listening to passed sockets and back: the port is let go of and taken again, and a
    // page connected meanwhile stays.
    void switchMode()
    {
        server->setPortMode(ChatServer::ListensItself);
        QVERIFY(server->isListening());
        WsClient direct;
        QVERIFY(direct.open(port));
        QTRY_COMPARE_WITH_TIMEOUT(log->count(kLogin), 1, 5000);
        server->setPortMode(ChatServer::TakesPassedSockets);
        QVERIFY(!server->isListening());
        {
            QTcpServer probe;
            QVERIFY2(probe.listen(QHostAddress::LocalHost, port), "the port was not let go of");
        }
        QTest::qWait(0);
        QVERIFY(!direct.isDisconnected);
        server->setPortMode(ChatServer::ListensItself);
        QTRY_VERIFY_WITH_TIMEOUT(server->isListening(), 5000);
    }
};

QTEST_GUILESS_MAIN(TestPassedSocket)
#include "tst_passedsocket.moc"
