#include "tests/common/procstats.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"

#include <QtTest>

#include <QTcpSocket>

#include <algorithm>
#include <memory>

namespace {
const quint16 kPort = 12349;
// Under AddressSanitizer (with full unwinding on every allocation, as the suite runs it) each
// refused handshake and each failed open costs the service some 10 ms: a tenth of the flood
// keeps the run to seconds there.
#if defined(__SANITIZE_ADDRESS__)
const int kFlood = 500;
#else
const int kFlood = 5000;
#endif
// Below the connections the service holds at once: those it has not seen leave yet count too.
const int kInFlight = ChatServer::kMaxConnections * 3 / 4;
const int kBoundMs = 30000;

enum class Flood { RefusedConnections, MessagesWithoutPad };

const qint64 kMiB = 1024 * 1024;
// What a hostile page sends: far more than the service takes from one connection.
const qint64 kHostileBytes = 512 * kMiB;
// The service's peak resident memory after every hostile message; without the bound on what one
// connection may send it held more than 1 GiB after one such message.
const qint64 kPeakBoundKb = 200 * 1024;
// Handshakes held pending at once, and how much the service may grow meanwhile: without a bound
// on what it reads of one, they took it up by 160 MiB.
const int kPendingHandshakes = 200;
const qint64 kPendingGrowthKb = 64 * 1024;
const QString kTooMuch = QStringLiteral("closed a connection that sent more than %1 bytes at once:")
                             .arg(ChatServer::kMaxIncomingBytes);
// How many times the log said line: word for word, and in its summaries of repeats
// ("LINE (repeated N more times within a second)").
int loggedTimes(const QString &log, const QString &line)
{
    int times = 0;
    const QString summary = line + QStringLiteral(" (repeated ");
    for (const QString &entry : log.split(QLatin1Char('\n'))) {
        if (entry == line)
            ++times;
        else if (entry.startsWith(summary))
            times += entry.mid(summary.size()).section(QLatin1Char(' '), 0, 0).toInt();
    }
    return times;
}

} // namespace
Q_DECLARE_METATYPE(Flood)

// Floods on the real program: thousands of refused pages, thousands of messages while the pad
// cannot be opened. Each may put up one box of its kind and no more, leaves no sockets behind,
// and the service signs afterwards.
class TestFloods : public QObject
{
    Q_OBJECT

    // Opens count WebSocket connections, kInFlight at a time; each is dropped as soon as its
    // handshake is answered. Returns how many were answered with 101.
    int refusedPages(int count)
    {
        int started = 0, answered = 0, finished = 0;
        std::function<void()> next = [&] {
            if (started == count)
                return;
            ++started;
            auto *socket = new QTcpSocket(this);
            auto *reply = new QByteArray;
            connect(socket, &QTcpSocket::connected, socket, [socket] {
                socket->write(
                    "GET / HTTP/1.1\r\nHost: 127.0.0.1:12349\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\n\r\n");
            });
            const auto done = [&, socket, reply] {
                answered += reply->startsWith("HTTP/1.1 101");
                ++finished;
                delete reply;
                socket->disconnect();
                socket->abort();
                socket->deleteLater();
                next();
            };
            connect(socket, &QTcpSocket::readyRead, socket, [socket, reply, done] {
                *reply += socket->readAll();
                if (reply->contains("\r\n\r\n"))
                    done();
            });
            connect(socket, &QTcpSocket::errorOccurred, socket, done);
            socket->connectToHost(QHostAddress::LocalHost, kPort);
        };
        for (int i = 0; i < kInFlight; ++i)
            next();
        if (!QTest::qWaitFor([&] { return finished == count; }, kBoundMs))
            return -finished;
        return answered;
    }

    // The pad is signing for page: the recorded signature is played and confirmed, the page gets
    // its image, the pad was opened once, and the service stops with no sanitizer report.
    void signAndStop(Service &service, WsClient &page)
    {
        const QList<strokes::Sample> signature =
            strokes::load(QStringLiteral(PADX42_STROKES)).mid(0, 400);
        QVERIFY(signature.size() == 400);
        const QString file = QDir::temp().filePath(
            QStringLiteral("padx42-floods-%1.txt").arg(QCoreApplication::applicationPid()));
        QVERIFY(strokes::write(file, signature));
        // 200 reports/s leaves the reader 150 ms before hidapi's queue of 30 overflows, while the
        // service still lets go of the flood's sockets on two busy cores.
        QCOMPARE(service.pad(QStringLiteral("play ") + file + QStringLiteral(" 200")),
                 QStringLiteral("ok played"));
        QFile::remove(file);
        QCOMPARE(service.pad(QStringLiteral("button OK")), QStringLiteral("ok"));
        QTRY_COMPARE_WITH_TIMEOUT(page.received.size(), 2, kBoundMs);
        QCOMPARE(page.received[0], kOk);
        QVERIFY(strokes::imageFromReply(page.received[1]) == strokes::render(signature));
        QCOMPARE(service.log().count(QLatin1String("ret = 0")), 1);

        service.stop();
        const QString log = service.log();
        QVERIFY2(!Service::hasSanitizerReport(log), qPrintable(log.right(4000)));
    }

    // Starts the service for a test of its peak memory.
    static bool startForPeaks(Service &service)
    {
#if defined(__SANITIZE_ADDRESS__)
        // Freed memory waits in AddressSanitizer's quarantine (256 MiB unless told): keep it
        // small, so the peak shows what the service holds.
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", asan + ":quarantine_size_mb=16");
        const bool started = service.start();
        qputenv("ASAN_OPTIONS", asan);
        return started;
#else
        return service.start();
#endif
    }

private slots:
    void flood_data()
    {
        QTest::addColumn<Flood>("flood");
        QTest::addColumn<QString>("box");
        QTest::newRow("refused connections")
            << Flood::RefusedConnections << QStringLiteral("重复连接！");
        QTest::newRow("messages without a pad")
            << Flood::MessagesWithoutPad << QStringLiteral("提示");
    }

    void flood()
    {
        QFETCH(Flood, flood);
        QFETCH(QString, box);

        // An empty bus for the messages: the pad is plugged in only afterwards.
        if (flood == Flood::MessagesWithoutPad)
            qputenv("PADX42_VPAD_LAYOUT", "none");
        Service service;
        const bool started = service.start();
        qunsetenv("PADX42_VPAD_LAYOUT");
        QVERIFY2(started, qPrintable(service.log()));
        const QString already =
            QStringLiteral("a box \"%1\" is already open; no further one").arg(box);

        WsClient page;
        QVERIFY(page.open(kPort));
        QTRY_VERIFY(service.log().contains(QLatin1String(" web  login")));
        const ProcStats before = ProcStats::of(service.process.processId());

        QElapsedTimer timer;
        timer.start();
        if (flood == Flood::RefusedConnections) {
            QCOMPARE(refusedPages(kFlood), kFlood);
        } else {
            for (int i = 0; i < kFlood; ++i)
                page.socket.sendTextMessage(QStringLiteral("TavoStartSign"));
            page.socket.flush();
            // Every message tried the pad; the log says so in a few lines, not one a message.
            QTRY_COMPARE_WITH_TIMEOUT(loggedTimes(service.log(), QStringLiteral("ret = -1")),
                                      kFlood, kBoundMs);
            // At most one word for word and one summary a second.
            QVERIFY(service.log().count(QLatin1String("ret = -1")) <=
                    2 * (timer.elapsed() / 1000 + 2));
        }
        // One box, up for good (nobody is at this desktop to close it); every later one is
        // declined while it is up, and the log sums them up.
        QTRY_COMPARE_WITH_TIMEOUT(loggedTimes(service.log(), already), kFlood - 1, kBoundMs);
        QVERIFY2(service.log().count(already) <= 2 * (timer.elapsed() / 1000 + 2),
                 qPrintable(QString::number(service.log().count(already))));
        qInfo("%d %s in %lld ms", kFlood,
              flood == Flood::RefusedConnections ? "refused connections" : "messages",
              timer.elapsed());
        QVERIFY(service.running());
        QCOMPARE(service.log().count(QLatin1String(" web  login")), 1);
        // The refused sockets are let go as they disconnect.
        QTRY_VERIFY_WITH_TIMEOUT(ProcStats::of(service.process.processId()).fds <= before.fds + 2,
                                 kBoundMs);

        // Still responsive: the page signs.
        if (flood == Flood::MessagesWithoutPad)
            QCOMPARE(service.pad(QStringLiteral("plug")), QStringLiteral("ok 1"));
        PadWatch watch;
        QVERIFY(watch.open(service.socketPath()));
        page.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands(), (QList<int>{4, 1}), kBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(service.startsServed(), 1, kBoundMs);
        signAndStop(service, page);
    }

    // Connections that send most of what Qt takes of a handshake (some 800 KiB) and never end
    // it: the service reads a bounded part of each, and a page is served meanwhile and signs.
    void pendingHandshakes()
    {
        Service service;
        QVERIFY2(startForPeaks(service), qPrintable(service.log()));
        const qint64 pid = service.process.processId();
        const qint64 startKb = ProcStats::of(pid).peakRssKb;
        QByteArray header = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < 99; ++i)
            header += "X-Padding-" + QByteArray::number(i) + ": " + QByteArray(7986, 'a') + "\r\n";
        std::vector<std::unique_ptr<QTcpSocket>> pending;
        for (int i = 0; i < kPendingHandshakes; ++i) {
            pending.push_back(std::make_unique<QTcpSocket>());
            pending.back()->connectToHost(QHostAddress::LocalHost, kPort);
            pending.back()->write(header);
        }
        // All of it is with the kernel, the service's part of it read or waiting to be.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(pending.begin(), pending.end(),
                        [](const auto &socket) { return socket->bytesToWrite() == 0; }),
            kBoundMs);
        WsClient page;
        QVERIFY(page.open(kPort));
        QTRY_VERIFY(service.log().contains(QLatin1String(" web  login")));
        const qint64 peakKb = ProcStats::of(pid).peakRssKb;
        qInfo("%d handshakes of %d KiB pending: service peak %lld KiB (%lld at start)",
              kPendingHandshakes, int(header.size() >> 10), peakKb, startKb);
        QVERIFY(peakKb - startKb < kPendingGrowthKb);
        // At most 32 unfinished handshakes of one user are held: the oldest beyond them are
        // dropped, never answered.
        int held = 0;
        for (const auto &socket : pending) {
            QVERIFY(!socket->bytesAvailable());
            held += socket->state() == QAbstractSocket::ConnectedState;
        }
        QVERIFY2(held <= 32, qPrintable(QString::number(held)));

        PadWatch watch;
        QVERIFY(watch.open(service.socketPath()));
        page.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands(), (QList<int>{4, 1}), kBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(service.startsServed(), 1, kBoundMs);
        signAndStop(service, page);
    }

    // Refused pages and then the active page itself each send 512 MiB, in frames of 1 MiB and as
    // one frame. A refused page is not read: the kernel's window holds it back, a few MiB at
    // most get through in the time given, and it stays open until it leaves. The active page is
    // closed after a few MiB. The service's peak memory stays far below what the messages hold,
    // the active page and the open pad carry on, and a new page signs.
    void hostileMessages()
    {
        Service service;
        QVERIFY2(startForPeaks(service), qPrintable(service.log()));
        const qint64 pid = service.process.processId();
        const qint64 startKb = ProcStats::of(pid).peakRssKb;
        PadWatch watch;
        QVERIFY(watch.open(service.socketPath()));

        RawPage active;
        QVERIFY(active.open(kPort));
        QTRY_VERIFY(service.log().contains(QLatin1String(" web  login")));
        active.writeFrame(RawPage::Text, true, "TavoStartSign");
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands(), (QList<int>{4, 1}), kBoundMs);

        struct Sender
        {
            const char *who;
            RawPage::Opcode opcode;
            qint64 frameBytes;
        };
        const QList<Sender> refused{
            {"refused page, text in 1 MiB frames", RawPage::Text, kMiB},
            {"refused page, text as one frame", RawPage::Text, kHostileBytes},
            {"refused page, binary in 1 MiB frames", RawPage::Binary, kMiB}};
        int closed = 0;
        const auto flood = [&](RawPage &page, const Sender &sender) {
            QElapsedTimer timer;
            timer.start();
            const qint64 sent =
                page.stream(sender.opcode, kHostileBytes, sender.frameBytes, kBoundMs);
            // Once all is sent, the service has read it all: it closes then or never.
            const bool wasClosed = page.waitForClosed(sent < kHostileBytes ? kBoundMs : 2000);
            const qint64 peakKb = ProcStats::of(pid).peakRssKb;
            qInfo("%s: %lld MiB sent in %lld ms; service peak %lld KiB (%lld at start)", sender.who,
                  sent / kMiB, timer.elapsed(), peakKb, startKb);
            QVERIFY2(wasClosed, sender.who);
            ++closed;
            QTRY_COMPARE_WITH_TIMEOUT(service.log().count(kTooMuch), closed, kBoundMs);
            QVERIFY(service.running());
            QVERIFY2(peakKb < kPeakBoundKb, sender.who);
        };
        for (const Sender &sender : refused) {
            RawPage page;
            QVERIFY(page.open(kPort));
            QElapsedTimer timer;
            timer.start();
            const qint64 sent = page.stream(sender.opcode, kHostileBytes, sender.frameBytes, 3000);
            const qint64 peakKb = ProcStats::of(pid).peakRssKb;
            qInfo("%s: %lld MiB sent in %lld ms; service peak %lld KiB (%lld at start)", sender.who,
                  sent / kMiB, timer.elapsed(), peakKb, startKb);
            QVERIFY2(sent <= 32 * kMiB, sender.who);
            QCOMPARE(page.socket.state(), QAbstractSocket::ConnectedState);
            QVERIFY(service.running());
            QVERIFY2(peakKb < kPeakBoundKb, sender.who);
            page.socket.abort();
        }
        QCOMPARE(service.log().count(kTooMuch), 0);
        // The active page was untouched: still connected, and the pad still signing.
        QVERIFY(active.socket.state() == QAbstractSocket::ConnectedState);
        QVERIFY(active.received.isEmpty());
        QCOMPARE(watch.commands(), (QList<int>{4, 1}));

        flood(active, {"active page, text in 1 MiB frames", RawPage::Text, kMiB});
        if (QTest::currentTestFailed())
            return;
        // As when a page leaves without closing: its signing ends (the pad is told to stop), and
        // the pad stays open for the next page.
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands(), (QList<int>{4, 1, 4}), kBoundMs);
        WsClient page;
        QVERIFY(page.open(kPort));
        QTRY_COMPARE(service.log().count(QLatin1String(" web  login")), 2);
        page.send(QStringLiteral("TavoStartSign"));
        QTRY_COMPARE_WITH_TIMEOUT(watch.commands(), (QList<int>{4, 1, 4, 1}), kBoundMs);
        QTRY_COMPARE_WITH_TIMEOUT(service.startsServed(), 2, kBoundMs);
        signAndStop(service, page);
    }
};

QTEST_GUILESS_MAIN(TestFloods)
#include "tst_floods.moc"
