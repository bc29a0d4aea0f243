#include "tests/common/logcapture.h"
#include "web/handshakecap.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
constexpr uint kService = 1000;

// Raw TCP connections that never finish their handshake.
struct Half
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    void open(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            s->connectToHost(QHostAddress::LocalHost, port);
            s->waitForConnected(5000);
            s->write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"); // and never the end of it
            sockets.push_back(std::move(s));
        }
    }
    int open() const
    {
        int n = 0;
        for (const auto &s : sockets)
            n += s->state() == QAbstractSocket::ConnectedState;
        return n;
    }
};
} // namespace

// Unfinished handshakes capped per user: one user's cannot hold more than 2 MiB (32 of 64 KiB),
// all other users' together not more than 4 MiB (64), nor keep the service's own user's pages out.
class TestHandshakeCap : public QObject
{
    Q_OBJECT

private slots:
    void counting_data()
    {
        QTest::addColumn<QList<qint64>>("admits"); // users, in order
        QTest::addColumn<QList<bool>>("admitted");
        QList<qint64> thirtyThree;
        QList<bool> thirtyTwoThenNo;
        for (int i = 0; i < 33; ++i) {
            thirtyThree << 1001;
            thirtyTwoThenNo << (i < 32);
        }
        QTest::addRow("another user: 32, not 33") << thirtyThree << thirtyTwoThenNo;
        QList<qint64> own = thirtyThree;
        std::fill(own.begin(), own.end(), qint64(kService));
        QTest::addRow("the service's own user: 32, not 33") << own << thirtyTwoThenNo;
        QList<qint64> unknown = thirtyThree;
        std::fill(unknown.begin(), unknown.end(), HandshakeCount::kUnknown);
        QTest::addRow("users that cannot be found count as one: 32") << unknown << thirtyTwoThenNo;

        // Three other users: 32 + 32 fill the 64 of all others; the third gets none, the
        // service's own user still gets its 32.
        QList<qint64> users;
        QList<bool> results;
        for (qint64 u : {1001, 1002, 1003}) {
            for (int i = 0; i < 32; ++i) {
                users << u;
                results << (u != 1003);
            }
        }
        for (int i = 0; i < 32; ++i) {
            users << qint64(kService);
            results << true;
        }
        QTest::addRow("others together: 64; the own user's pages still get in") << users << results;
        QList<qint64> root = thirtyThree;
        std::fill(root.begin(), root.end(), qint64(0));
        QTest::addRow("root counts as another user") << root << thirtyTwoThenNo;
    }
    void counting()
    {
        QFETCH(QList<qint64>, admits);
        QFETCH(QList<bool>, admitted);
        HandshakeCount count(kService);
        QList<bool> got;
        for (qint64 user : admits)
            got << count.admit(user);
        QCOMPARE(got, admitted);
        QVERIFY(count.heldByOthers() <= 64);
        // A place that comes free is taken again.
        const qint64 last = admits.last();
        count.release(last);
        QVERIFY(count.admit(last) || (last != qint64(kService) && count.heldByOthers() >= 64));
    }

    void releaseOfNothingIsHarmless()
    {
        HandshakeCount count(kService);
        count.release(1001);
        QCOMPARE(count.held(1001), 0);
        QCOMPARE(count.heldByOthers(), 0);
        QVERIFY(count.admit(1001));
        count.release(1001);
        count.release(1001);
        QCOMPARE(count.heldByOthers(), 0);
    }

    // On a real QWebSocketServer: one user's 33rd unfinished handshake takes the place of their
    // oldest, the service's own user's page still gets in, and handshakes that complete or go
    // free their place.
    void onAWebSocketServer()
    {
        LogCapture log;
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto *tcp = server.findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tcp);
        // The user of each connection by its source port: all but the page's are user 1001's.
        QHash<quint16, uint> users;
        bool asOther = true;
        HandshakeCap cap(tcp, kService, [&](QTcpSocket *s) -> std::optional<uint> {
            if (!users.contains(s->peerPort()))
                users.insert(s->peerPort(), asOther ? 1001 : kService);
            return users.value(s->peerPort());
        });
        std::vector<QWebSocket *> pages;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            while (QWebSocket *p = server.nextPendingConnection()) {
                cap.handshakeDone(p);
                pages.push_back(p);
            }
        });

        // The first 4 of 36 make room for the last 4.
        Half other;
        other.open(server.serverPort(), 36);
        QTRY_COMPARE_WITH_TIMEOUT(cap.dropped(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(other.open(), 32, 5000);
        for (int i = 0; i < 36; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(
                other.sockets[size_t(i)]->state() == QAbstractSocket::ConnectedState, i >= 4, 5000);
        QCOMPARE(cap.counts().held(1001), 32);
        QVERIFY(log.lines().join('\n').contains(QLatin1String("of user 1001")));

        // The service's own user's page completes its handshake all the same, and a completed
        // handshake holds no place.
        asOther = false;
        QWebSocket page;
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        QTRY_COMPARE_WITH_TIMEOUT(pages.size(), size_t(1), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(cap.counts().held(kService), 0, 5000);

        // Those of user 1001 that go free their places: of the first 10, 6 were still held.
        other.sockets.resize(10);
        QTRY_COMPARE_WITH_TIMEOUT(cap.counts().held(1001), 6, 5000);
        asOther = true;
        other.open(server.serverPort(), 28);
        QTRY_COMPARE_WITH_TIMEOUT(cap.counts().held(1001), 32, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(cap.dropped(), 6, 5000);
        QCOMPARE(cap.counts().heldByOthers(), 32);
        qDeleteAll(pages);
    }

    // The place a user's 33rd takes is their own oldest: another user's handshakes, older and
    // still unfinished, stay.
    void anotherUsersHandshakesStay()
    {
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto *tcp = server.findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tcp);
        QHash<quint16, uint> users;
        uint next = 1002;
        HandshakeCap cap(tcp, kService, [&](QTcpSocket *s) -> std::optional<uint> {
            if (!users.contains(s->peerPort()))
                users.insert(s->peerPort(), next);
            return users.value(s->peerPort());
        });
        Half older;
        older.open(server.serverPort(), 3);
        QTRY_COMPARE_WITH_TIMEOUT(cap.counts().held(1002), 3, 5000);
        next = 1001;
        Half full;
        full.open(server.serverPort(), 33);
        QTRY_VERIFY_WITH_TIMEOUT(cap.dropped() > 0, 5000);
        QCOMPARE(cap.counts().held(1002), 3);
        QCOMPARE(cap.counts().held(1001), 32);
        QTRY_VERIFY_WITH_TIMEOUT(full.sockets[0]->state() != QAbstractSocket::ConnectedState, 5000);
        QCOMPARE(older.open(), 3);
        QCOMPARE(full.open(), 32);
        QCOMPARE(cap.dropped(), 1);
    }

    // A connection whose handshake is complete stays the QTcpServer's child, connected: it is
    // never counted again when later ones come. The page of the service's user, upgraded first,
    // is not the oldest unfinished handshake once 33 more of its user come; the first of them is.
    void completedHandshakeCountsNoMore()
    {
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto *tcp = server.findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tcp);
        HandshakeCap cap(tcp, kService, [](QTcpSocket *) -> std::optional<uint> { return kService; });
        std::vector<QWebSocket *> pages;
        connect(&server, &QWebSocketServer::newConnection, this, [&] {
            while (QWebSocket *p = server.nextPendingConnection()) {
                cap.handshakeDone(p);
                pages.push_back(p);
            }
        });
        QWebSocket page;
        page.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        QTRY_COMPARE_WITH_TIMEOUT(pages.size(), size_t(1), 5000);
        QCOMPARE(cap.counts().held(kService), 0);

        Half half;
        half.open(server.serverPort(), 33);
        QTRY_COMPARE_WITH_TIMEOUT(cap.dropped(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(half.sockets[0]->state() != QAbstractSocket::ConnectedState, 5000);
        QCOMPARE(half.open(), 32);
        QCOMPARE(cap.counts().held(kService), 32);
        QCOMPARE(page.state(), QAbstractSocket::ConnectedState);
        qDeleteAll(pages);
    }
};

QTEST_MAIN(TestHandshakeCap)
#include "tst_handshakecap.moc"
