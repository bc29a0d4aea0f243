#include "web/pagelistener.h"

#include <QtTest>

#include <QPointer>
#include <QTcpSocket>

#include <memory>
#include <vector>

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
        QTest::addRow("a burst of 100") << 100;
    }
    void aBurstIsHandedOnEightAtATime()
    {
        QFETCH(int, connections);
        PageListener listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        std::vector<std::unique_ptr<QTcpSocket>> pages;
        for (int i = 0; i < connections; ++i) {
            pages.push_back(std::make_unique<QTcpSocket>());
            pages.back()->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        }
        // Each accepted one, by the batch it came in; and, at the first, a call queued on the
        // same thread, which must run before the burst is through.
        QMap<quint64, int> perBatch;
        std::vector<std::unique_ptr<QTcpSocket>> taken;
        int takenWhenQueuedRan = -1;
        connect(&listener, &PageListener::accepted, this, [&](QTcpSocket *socket) {
            QVERIFY(!socket->parent());
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
            taken.emplace_back(socket);
            ++perBatch[listener.batches()];
            if (taken.size() == 1)
                QMetaObject::invokeMethod(
                    this, [&] { takenWhenQueuedRan = int(taken.size()); }, Qt::QueuedConnection);
        });
        QTRY_COMPARE(int(taken.size()), connections);
        for (const int count : perBatch)
            QVERIFY2(count <= 8, qPrintable(QString::number(count)));
        QVERIFY(perBatch.size() >= (connections + 7) / 8);
        QVERIFY(takenWhenQueuedRan >= 1);
        if (connections > 8)
            QVERIFY2(takenWhenQueuedRan < connections,
                     qPrintable(QString::number(takenWhenQueuedRan)));
        // Each is a connection to its page.
        for (const auto &page : pages)
            QTRY_COMPARE(page->state(), QAbstractSocket::ConnectedState);
    }

    // Closed, it takes nothing more; a receiver that deletes it stops the batch.
    void closingOrDeletingStopsIt()
    {
        auto listener = std::make_unique<PageListener>();
        QVERIFY(listener->listen(QHostAddress::LocalHost, 0));
        const quint16 port = listener->serverPort();
        std::vector<std::unique_ptr<QTcpSocket>> pages;
        for (int i = 0; i < 20; ++i) {
            pages.push_back(std::make_unique<QTcpSocket>());
            pages.back()->connectToHost(QHostAddress::LocalHost, port);
        }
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
