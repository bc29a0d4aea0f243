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

// Unfinished handshakes capped per user: one user's cannot hold more than 1 MiB (16 of 64 KiB)
// nor keep the service's own user's pages out.
class TestHandshakeCap : public QObject
{
    Q_OBJECT

private slots:
    void counting_data()
    {
        QTest::addColumn<QList<qint64>>("admits"); // users, in order
        QTest::addColumn<QList<bool>>("admitted");
        QList<qint64> seventeen;
        QList<bool> sixteenThenNo;
        for (int i = 0; i < 17; ++i) {
            seventeen << 1001;
            sixteenThenNo << (i < 16);
        }
        QTest::addRow("another user: 16, not 17") << seventeen << sixteenThenNo;
        QList<qint64> own = seventeen;
        std::fill(own.begin(), own.end(), qint64(kService));
        QTest::addRow("the service's own user: 16, not 17") << own << sixteenThenNo;
        QList<qint64> unknown = seventeen;
        std::fill(unknown.begin(), unknown.end(), HandshakeCount::kUnknown);
        QTest::addRow("users that cannot be found count as one: 16") << unknown << sixteenThenNo;

        // Three other users: 16 + 16 fill the 32 of all others; the third gets none, the
        // service's own user still gets its 16.
        QList<qint64> users;
        QList<bool> results;
        for (qint64 u : {1001, 1002, 1003}) {
            for (int i = 0; i < 16; ++i) {
                users << u;
                results << (u != 1003);
            }
        }
        for (int i = 0; i < 16; ++i) {
            users << qint64(kService);
            results << true;
        }
        QTest::addRow("others together: 32; the own user's pages still get in")
            << users << results;
        QList<qint64> root = seventeen;
        std::fill(root.begin(), root.end(), qint64(0));
        QTest::addRow("root counts as another user") << root << sixteenThenNo;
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
        QVERIFY(count.heldByOthers() <= 32);
        // A place that comes free is taken again.
        const qint64 last = admits.last();
        count.release(last);
        QVERIFY(count.admit(last) || (last != qint64(kService) && count.heldByOthers() >= 32));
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

    // On a real QWebSocketServer: one user's 17th unfinished handshake takes the place of their
    // oldest, the service's own user's page still gets in, and handshakes that complete or go
    // free their place.
    void onAWebSocketServer()
    {
        LogCapture log;
        QWebSocketServer server(QStringLiteral("test"), QWebSocketServer::NonSecureMode);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        auto *tcp = server.findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(tcp);
        // The user of each connection by its source port: the first 20 are user 1001's.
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

        // The first 4 of 20 make room for the last 4.
        Half other;
        other.open(server.serverPort(), 20);
        QTRY_COMPARE_WITH_TIMEOUT(cap.dropped(), 4, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(other.open(), 16, 5000);
        for (int i = 0; i < 20; ++i)
            QTRY_COMPARE_WITH_TIMEOUT(other.sockets[size_t(i)]->state() ==
                                          QAbstractSocket::ConnectedState,
                                      i >= 4, 5000);
        QCOMPARE(cap.counts().held(1001), 16);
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
        other.open(server.serverPort(), 12);
        QTRY_COMPARE_WITH_TIMEOUT(cap.counts().held(1001), 16, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(cap.dropped(), 6, 5000);
        QCOMPARE(cap.counts().heldByOthers(), 16);
        qDeleteAll(pages);
    }
};

QTEST_MAIN(TestHandshakeCap)
#include "tst_handshakecap.moc"
