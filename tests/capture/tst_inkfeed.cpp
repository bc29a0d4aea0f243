#include "capture/capturesession.h"
#include "capture/inkfeed.h"
#include "capture/penmapping.h"
#include "pad/padconnection.h"

#include <QtTest>

#include <poll.h>

#include <memory>
#include <thread>

namespace {

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

InkEntry pen(uint16_t x)
{
    InkEntry e;
    e.x = x;
    return e;
}

struct Raised
{
    QList<int> events;
    // Entries the main thread would have found in the feed when each event was raised.
    QList<int> entriesAtEvent;
};

uint16_t rawX(int x)
{
    return uint16_t((x * 10206 + 799) / 800);
}
uint16_t rawY(int y)
{
    return uint16_t((y * 7422 + 479) / 480);
}

} // namespace

// The queue from the reader to the main thread, and what the reader puts in it.
class TestInkFeed : public QObject
{
    Q_OBJECT

    std::unique_ptr<InkFeed> feed;
    std::unique_ptr<PadRequests> requests;
    std::unique_ptr<CaptureSession> session;
    Raised raised;
    QList<InkEntry> taken;

    void report(const std::vector<unsigned char> &bytes)
    {
        std::copy(bytes.begin(), bytes.end(), session->buffer());
        session->handleRead(int(bytes.size()));
    }
    void penReport(int x, int y, uint16_t pressure)
    {
        std::vector<unsigned char> bytes(10, 0);
        encodePenSample(bytes.data(), PenSample{rawX(x), rawY(y), pressure});
        report(bytes);
    }
    void button(const char *text)
    {
        std::vector<unsigned char> bytes(10, 0);
        bytes[0] = 0x02;
        bytes[1] = 0x80;
        for (int i = 0; text[i]; ++i)
            bytes[size_t(2 + i)] = static_cast<unsigned char>(text[i]);
        report(bytes);
    }
    // Everything in the feed now, as kinds: "pen 100", "attached", "started", "cleared button"...
    QStringList drain()
    {
        QStringList out;
        InkEntry e;
        while (feed->pop(e)) {
            taken.append(e);
            switch (e.kind) {
            case InkEntry::Pen:
                out << QStringLiteral("pen %1 %2").arg(mapX(e.x)).arg(e.pressure);
                break;
            case InkEntry::Attached:
                out << QStringLiteral("attached %1").arg(e.ns);
                break;
            case InkEntry::Started:
                out << QStringLiteral("started %1").arg(e.ns);
                break;
            case InkEntry::Cleared: {
                static const char *const reasons[] = {"button", "page", "cancel", "request"};
                out << QStringLiteral("cleared %1").arg(QLatin1String(reasons[e.reason]));
                break;
            }
            case InkEntry::Confirmed:
                out << QStringLiteral("confirmed");
                break;
            }
        }
        return out;
    }
    int inked() const
    {
        int n = 0;
        const QImage &image = session->canvas().image();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += qAlpha(image.pixel(x, y)) != 0;
        return n;
    }

private slots:
    void init()
    {
        requests = std::make_unique<PadRequests>();
        requests->Unsign_flage.store(true);
        feed = std::make_unique<InkFeed>();
        raised = Raised();
        taken.clear();
        session = std::make_unique<CaptureSession>(
            *requests,
            CaptureSession::Hooks{[this](PadEvent event, uint32_t, const QByteArray &) {
                                      raised.events.append(int(event));
                                      raised.entriesAtEvent.append(int(feed->empty() ? 0 : 1));
                                  },
                                  [](SignatureCanvas &) { return QByteArray("png"); },
                                  [](uint32_t) {},
                                  feed.get(),
                                  {},
                                  {}});
    }

    // Pen reports fill 16384 - 1024 entries; the rest is the marks'.
    void ringKeepsOrderAndCountsWhatDidNotFit()
    {
        for (uint32_t i = 0; i < 15360; ++i)
            QVERIFY(feed->push(pen(uint16_t(i))));
        QVERIFY(!feed->push(pen(1)));
        QVERIFY(!feed->push(pen(2)));
        QCOMPARE(feed->lost(), uint64_t(2));
        QCOMPARE(feed->waiting(), 15360u);
        InkEntry e;
        for (uint32_t i = 0; i < 15360; ++i) {
            QVERIFY(feed->pop(e));
            QCOMPARE(e.x, uint16_t(i));
            QCOMPARE(e.lostBefore, 0u);
        }
        QVERIFY(!feed->pop(e));
        QVERIFY(feed->empty());
        // Round the ring's end many times.
        for (int i = 0; i < 3 * int(InkFeed::kCapacity) + 7; ++i) {
            QVERIFY(feed->push(pen(uint16_t(i))));
            QVERIFY(feed->pop(e));
            QCOMPARE(e.x, uint16_t(i));
        }
    }

    // A ring full of pen reports still takes a start, a confirm, a clear: 1024 marks in all.
    // Each entry says how many pen reports were left out just before it, so the losses of one
    // signing are never put in another's.
    void marksFitWhenPenReportsFillTheRing_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addRow("a start") << int(InkEntry::Started);
        QTest::addRow("a confirm") << int(InkEntry::Confirmed);
        QTest::addRow("a clear") << int(InkEntry::Cleared);
        QTest::addRow("the feed turned on") << int(InkEntry::Attached);
    }
    void marksFitWhenPenReportsFillTheRing()
    {
        QFETCH(int, kind);
        InkEntry mark;
        mark.kind = InkEntry::Kind(kind);
        for (uint32_t i = 0; i < 15360; ++i)
            QVERIFY(feed->push(pen(uint16_t(i))));
        for (int i = 0; i < 3; ++i)
            QVERIFY(!feed->push(pen(7)));
        QVERIFY(feed->push(mark));
        QVERIFY(!feed->push(pen(8)));
        for (int i = 1; i < 1024; ++i)
            QVERIFY(feed->push(mark));
        QVERIFY(!feed->push(mark));
        QCOMPARE(feed->waiting(), 16384u);
        QCOMPARE(feed->lost(), uint64_t(5));

        InkEntry e;
        for (uint32_t i = 0; i < 15360; ++i)
            QVERIFY(feed->pop(e));
        QVERIFY(feed->pop(e));
        QCOMPARE(int(e.kind), kind);
        QCOMPARE(e.lostBefore, 3u);
        QVERIFY(feed->pop(e));
        QCOMPARE(e.lostBefore, 1u);
        // Room again, and nothing lost since the last entry.
        QVERIFY(feed->push(pen(9)));
        int rest = 0;
        while (feed->pop(e)) {
            ++rest;
            QCOMPARE(e.lostBefore, 0u);
        }
        QCOMPARE(rest, 1023);
    }

    void wakesOnlyWhenArmed()
    {
        feed->push(pen(1));
        QVERIFY(!readable(feed->wakeFd()));
        feed->arm();
        QVERIFY(!readable(feed->wakeFd()));
        feed->push(pen(2));
        QVERIFY(readable(feed->wakeFd()));
        feed->takeWake();
        QVERIFY(!readable(feed->wakeFd()));
        // One wake-up per arm.
        feed->push(pen(3));
        QVERIFY(!readable(feed->wakeFd()));
    }

    // A reader thread pushing as fast as it can, the main side arming and draining: every entry
    // arrives once and in order, and no wake-up is lost (the consumer only waits on the fd).
    void twoThreads()
    {
        constexpr int kCount = 200000;
        std::atomic<bool> giveUp{false};
        std::thread reader([this, &giveUp] {
            for (int i = 0; i < kCount && !giveUp.load();) {
                if (feed->push(pen(uint16_t(i))))
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
        int next = 0;
        bool inOrder = true;
        QElapsedTimer timer;
        timer.start();
        while (next < kCount && timer.elapsed() < 20000) {
            InkEntry e;
            while (feed->pop(e))
                inOrder = inOrder && e.x == uint16_t(next++);
            if (next == kCount)
                break;
            feed->arm();
            if (!feed->empty())
                continue;
            pollfd p{feed->wakeFd(), POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1)
                break; // a lost wake-up
            feed->takeWake();
        }
        giveUp.store(true);
        reader.join();
        QVERIFY(inOrder);
        QCOMPARE(next, kCount);
    }

    void nothingWithoutTheFeed()
    {
        session->serveRequests();
        penReport(100, 100, 0);
        penReport(200, 100, 800);
        button("CL");
        QCOMPARE(drain(), QStringList());
    }

    void whatTheReaderPuts()
    {
        requests->feed.store(7);
        QVERIFY(session->serveRequests());
        penReport(100, 100, 0); // before the signing: neither drawn nor in the feed
        button("OK");           // nor a confirm
        requests->signing.store(3);
        requests->restart.store(9);
        QVERIFY(session->serveRequests());
        penReport(100, 100, 0);
        penReport(200, 100, 800);
        button("CL");
        penReport(300, 100, 800);
        requests->clearCanvas.store(true);
        session->serveRequests();
        QVERIFY(!requests->clearCanvas.load());
        penReport(300, 200, 800);
        requests->bClose.store(true);
        session->serveRequests();
        penReport(400, 200, 800);
        penReport(500, 200, 800);
        button("OK");
        button("CNCL");
        QCOMPARE(drain(), (QStringList{"attached 7", "started 9", "pen 100 0", "pen 200 800",
                                       "cleared button", "pen 300 800", "cleared page",
                                       "pen 300 800", "cleared request", "pen 400 800",
                                       "pen 500 800", "confirmed", "cleared cancel"}));
        // The confirm's marker is in the feed before the events are raised.
        QCOMPARE(raised.events, (QList<int>{0, 1, 3}));
        QCOMPARE(raised.entriesAtEvent, (QList<int>{1, 1, 1}));
        // The signing ends: the canvas is emptied and nothing more is drawn or fed.
        requests->signing.store(0);
        session->serveRequests();
        penReport(100, 100, 500);
        penReport(300, 300, 500);
        QCOMPARE(inked(), 0);
        QCOMPARE(drain(), QStringList());
        // Turned off: nothing more either.
        requests->signing.store(4);
        requests->feed.store(0);
        session->serveRequests();
        penReport(100, 100, 500);
        QCOMPARE(drain(), QStringList());
    }

    // While the feed is on, a clear leaves no previous point: the first report after it draws
    // nothing, so the reports since a clear draw exactly what the canvas holds. Without the feed
    // the canvas goes on as it always has.
    void aClearLeavesNoPreviousPoint_data()
    {
        QTest::addColumn<bool>("fed");
        QTest::addColumn<bool>("byPage");
        QTest::addRow("fed, cleared by a request") << true << false;
        QTest::addRow("fed, cleared by the page") << true << true;
        QTest::addRow("not fed, cleared by a request: a line from before the clear")
            << false << false;
    }
    void aClearLeavesNoPreviousPoint()
    {
        QFETCH(bool, fed);
        QFETCH(bool, byPage);
        if (fed)
            requests->feed.store(1);
        requests->signing.store(1);
        session->serveRequests();
        penReport(100, 100, 800);
        penReport(200, 100, 800);
        QVERIFY(inked() > 0);
        (byPage ? requests->clearCanvas : requests->bClose).store(true);
        session->serveRequests();
        QCOMPARE(inked(), 0);
        penReport(300, 300, 800);
        QCOMPARE(inked() > 0, !fed);
        penReport(400, 300, 800);
        QVERIFY(inked() > 0);
    }

    void theStartClearsTheCanvas()
    {
        requests->feed.store(1);
        requests->signing.store(1);
        requests->restart.store(1);
        session->serveRequests();
        penReport(100, 100, 800);
        penReport(200, 100, 800);
        QVERIFY(inked() > 0);
        requests->Unsign_flage.store(false);
        requests->restart.store(2);
        session->serveRequests();
        QCOMPARE(inked(), 0);
        QVERIFY(requests->Unsign_flage.load());
        penReport(300, 300, 800);
        QCOMPARE(inked(), 0);
    }
};

QTEST_GUILESS_MAIN(TestInkFeed)
#include "tst_inkfeed.moc"
