#include "web/pagelistener.h"

#include <QtTest>

#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Connections made at once, before the event loop runs again: all of them wait in the listen
// queue when the listener first looks (fewer than the 50 a QTcpServer's queue holds, or the
// connects beyond would wait for an accept that cannot come). Closed when it goes.
class Burst
{
public:
    Burst(quint16 port, int count)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                fds.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
    }
    ~Burst()
    {
        for (const int fd : fds)
            ::close(fd);
    }
    int connected() const { return int(fds.size()); }

private:
    std::vector<int> fds;
};

} // namespace

// The server's listening socket: a burst of connections is handed on a few at a time, and what
// is due meanwhile on the same thread runs between two batches.
class TestPageListener : public QObject
{
    Q_OBJECT

private slots:
    void aBurstIsHandedOnEightAtATime_data()
    {
        QTest::addColumn<int>("connections");
        QTest::addRow("one") << 1;
        QTest::addRow("as many as a batch") << 8;
        QTest::addRow("a batch and one") << 9;
        QTest::addRow("a burst of 40") << 40;
    }
    void aBurstIsHandedOnEightAtATime()
    {
        QFETCH(int, connections);
        PageListener listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        const Burst pages(listener.serverPort(), connections);
        QCOMPARE(pages.connected(), connections);
        // Each accepted one, by the batch it came in; and, at the first, a call queued on the
        // same thread, which must run before the burst is through.
        QMap<quint64, int> perBatch;
        std::vector<std::unique_ptr<QTcpSocket>> taken;
        int takenWhenQueuedRan = -1;
        int mostWaiting = 0;
        connect(&listener, &PageListener::accepted, this, [&](QTcpSocket *socket) {
            QVERIFY(!socket->parent());
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
            taken.emplace_back(socket);
            ++perBatch[listener.batches()];
            // Accepted and not yet handed on: the listener's own children.
            mostWaiting = qMax(mostWaiting, int(listener.findChildren<QTcpSocket *>().size()));
            if (taken.size() == 1)
                QMetaObject::invokeMethod(
                    this, [&] { takenWhenQueuedRan = int(taken.size()); }, Qt::QueuedConnection);
        });
        QTRY_COMPARE(int(taken.size()), connections);
        for (const int count : perBatch)
            QVERIFY2(count <= 8, qPrintable(QString::number(count)));
        QVERIFY(perBatch.size() >= (connections + 7) / 8);
        // The rest waited in the kernel, not in the service.
        QVERIFY2(mostWaiting <= 8, qPrintable(QString::number(mostWaiting)));
        QVERIFY(takenWhenQueuedRan >= 1);
        if (connections > 8)
            QVERIFY2(takenWhenQueuedRan < connections,
                     qPrintable(QString::number(takenWhenQueuedRan)));
    }

    // Closed, it takes nothing more; a receiver that deletes it stops the batch.
    void closingOrDeletingStopsIt()
    {
        auto listener = std::make_unique<PageListener>();
        QVERIFY(listener->listen(QHostAddress::LocalHost, 0));
        const quint16 port = listener->serverPort();
        const Burst pages(port, 20);
        QCOMPARE(pages.connected(), 20);
        int accepted = 0;
        QPointer<PageListener> guard = listener.get();
        connect(listener.get(), &PageListener::accepted, this, [&](QTcpSocket *socket) {
            delete socket;
            if (++accepted == 3)
                listener.reset();
        });
        QTRY_VERIFY(!guard);
        QTest::qWait(0);
        QCOMPARE(accepted, 3);
    }
};

QTEST_GUILESS_MAIN(TestPageListener)
#include "tst_pagelistener.moc"
