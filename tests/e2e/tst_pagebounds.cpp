// What one page or one local program can make the real service hold or write, and what that
// costs the active page: the service runs beneath the virtual pad with its log behind the
// launcher's own capped-log reader, as at a desk.
//   - a second page floods tiny messages on a 7,000-character URL: the log grows by a few
//     lines, and the active page's ink stays within 10 ms of the floor at p95;
//   - 200 connections each hold an unfinished handshake of 100 KB: the service holds 32 of
//     them (64 KiB each: 2 MiB), and a new page of its user still gets in; its memory grows by
//     at most 4 MB (not on Qt 6: see unfinishedHandshakesHoldLittleMemory).

#include "tests/common/pageflood.h"
#include "tests/common/procstats.h"
#include "tests/common/rawpage.h"
#include "tests/common/wsclient.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
const quint16 kPort = 12349;

QString typeOf(const QString &text)
{
    const int start = text.indexOf(QLatin1String("\"typeName\":\"")) + 12;
    return text.mid(start, text.indexOf(QLatin1Char('"'), start) - start);
}

double p95(std::vector<double> v)
{
    if (v.empty())
        return 1e9;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
}

// The service on the virtual pad, its stderr read by the launcher's capped_log into a file.
class LoggedService
{
public:
    QString log() const { return dir.filePath(QStringLiteral("padx42.log")); }
    QString socketPath() const { return dir.filePath(QStringLiteral("vpad.sock")); }
    qint64 logBytes() const
    {
        return QFileInfo(log()).size() + QFileInfo(log() + QStringLiteral(".1")).size();
    }
    QString logText() const
    {
        QFile f(log());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    bool rotated() const { return QFileInfo::exists(log() + QStringLiteral(".1")); }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), socketPath());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("LAUNCHER"), QStringLiteral(PADX42_LAUNCHER));
        env.insert(QStringLiteral("LOGFILE"), log());
        process.setProcessEnvironment(env);
        // The launcher's own reader, taken from the launcher itself.
        const QString script =
            QStringLiteral("umask 077; eval \"$(sed -n '/^capped_log() {/,/^}/p' \"$LAUNCHER\")\"; "
                           "exec bash \"$0\" --lib \"$1\" \"$2\" 2> >(capped_log \"$LOGFILE\")");
        process.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"), script, QStringLiteral(PADX42_VPAD_RUN),
                       QStringLiteral(PADX42_VPAD_PRELOAD), QStringLiteral(PADX42_BINARY)});
        if (!process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor(
            [this] {
                return logText().contains(QLatin1String("Chatserver listening on port 12349")) &&
                       QFile::exists(socketPath());
            },
            15000);
    }
    ~LoggedService()
    {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    QProcess process;

private:
    QTemporaryDir dir;
};

} // namespace

class TestPageBounds : public QObject
{
    Q_OBJECT

    // The active page: its messages, and when each came.
    WsClient page;
    QElapsedTimer clock;
    QVector<QPair<qint64, QString>> inbox; // ns, text

    bool openActivePage()
    {
        connect(&page.socket, &QWebSocket::textMessageReceived, this, [this](const QString &t) {
            inbox.append({clock.nsecsElapsed(), t});
        });
        clock.start();
        if (!page.open(kPort, QStringLiteral("/v2")))
            return false;
        page.send(QStringLiteral("TavoStartSign"));
        return QTest::qWaitFor([this] { return !inbox.isEmpty(); }, 5000);
    }
    // ms from now to the first message to come for which match holds; -1 after 5 s. The event
    // loop runs all the while, so each message's time is taken as it comes.
    double timeTo(const std::function<void()> &act,
                  const std::function<bool(const QString &)> &match)
    {
        const int from = inbox.size();
        QEventLoop loop;
        const auto check = [&] {
            for (int i = from; i < inbox.size(); ++i)
                if (match(inbox[i].second))
                    loop.quit();
        };
        const QMetaObject::Connection c = connect(&page.socket, &QWebSocket::textMessageReceived,
                                                  &loop, check, Qt::QueuedConnection);
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        const qint64 start = clock.nsecsElapsed();
        act();
        loop.exec();
        disconnect(c);
        for (int i = from; i < inbox.size(); ++i)
            if (match(inbox[i].second))
                return double(inbox[i].first - start) / 1e6;
        return -1;
    }

private slots:
    void floodLeavesTheLogAndTheInk()
    {
        LoggedService service;
        QVERIFY2(service.start(),
                 qPrintable(service.logText() + service.process.readAllStandardError() +
                            service.process.readAllStandardOutput()));
        QVERIFY(openActivePage());
        // The pen reports go after the reader has served the start: before, they are dropped.
        QTRY_VERIFY(service.logText().contains(QLatin1String(" served: the sign command sent")));
        QLocalSocket control;
        control.connectToServer(service.socketPath());
        QVERIFY(control.waitForConnected(5000));
        auto pen = [&](int x) {
            control.write(QStringLiteral("pen %1 3000 500\n").arg(x).toUtf8());
            control.flush();
        };
        std::vector<double> floor, ink;
        for (int i = 0; i < 40; ++i)
            floor.push_back(timeTo([&] { page.send(QStringLiteral(R"({"typeName":"Padx"})")); },
                                   [](const QString &t) { return typeOf(t) == "PadxError"; }));
        const qint64 before = service.logBytes();

        PageFlood flood(20000);
        for (int i = 0; i < 100 && !flood.done; ++i) {
            const int x = 2000 + i;
            ink.push_back(timeTo([&] { pen(x); },
                                 [x](const QString &t) {
                                     return typeOf(t) == "PadxInk" &&
                                            t.contains(QStringLiteral("[%1,3000,").arg(x));
                                 }));
            // Each report the first after a pause, so that none waits for a batch of ink.
            QTest::qWait(10);
        }
        QTRY_VERIFY_WITH_TIMEOUT(flood.done, 30000);
        QCOMPARE(int(flood.sent), 20000);
        // The flood page was refused: its messages are not read, so none of them reaches the log
        // (its box's lines do).
        const qint64 grown = service.logBytes() - before;
        qInfo("floor p95 %.2f ms; ink p95 %.2f ms during the flood (%zu reports); log +%lld "
              "bytes%s",
              p95(floor), p95(ink), ink.size(), grown,
              service.rotated() ? " (rotated: over 1 MiB)" : "");
        QVERIFY(std::none_of(ink.begin(), ink.end(), [](double ms) { return ms < 0; }));
        QVERIFY2(!service.rotated() && grown <= 64 * 1024, qPrintable(QString::number(grown)));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Under a sanitizer the service handles the flood many times slower: its log is bounded
        // all the same (above), its timing is not the product's.
        QVERIFY2(ink.size() >= 50, "too few reports went while the flood lasted");
        QVERIFY2(p95(ink) <= p95(floor) + 10, qPrintable(QString::number(p95(ink))));
#endif
    }

    // 200 connections of the service's own user, each holding an unfinished handshake of
    // 100 KB: once the service has dropped all it does not hold, at most 32 stay connected, and a
    // page of the user gets in past them.
    void unfinishedHandshakesAreBounded()
    {
        HandshakeFlood flood;
        holdUnfinishedHandshakes(flood);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(flood.held <= 32, qPrintable(QString::number(flood.held)));
    }

    // What the same costs: the service's peak resident memory grows by at most 4 MB (the 32 read
    // buffers of 64 KiB it holds, and the first page's WebSocket). Known to fail on Qt 6
    // (tests/e2e/BLACKLIST): there the first QWebSocket made of an accepted socket sets up TLS in
    // its constructor, whether or not TLS is served (QWebSocketConfiguration takes
    // QSslConfiguration::defaultConfiguration(), which loads Qt's TLS backend plugins with
    // OpenSSL; Qt 6.8 also parses the system's CA certificates there, 2.7 MB kept), once per
    // process; Qt 5.15 does it only once TLS is used. Measured side by side on Debian 12 (load
    // about 19), peak over start: Qt 5.15.8 +2720 KiB (29.8 MB at start), Qt 6.4.2 +5924 to
    // +5996 KiB (31.8 MB at start). The first page alone costs Qt 6.4 some 6.4 MB resident (TLS
    // plugins 5.7 MB, the default configuration 1.2 MB) and Qt 6.8, which also parses the
    // system's CA certificates, some 7.6 MB; Qt 5 0.5 MB. The 200 handshakes cost the same on
    // both (+2544 KiB on Qt 5, +2596 KiB on Qt 6: the 32 read buffers). No public API
    // of Qt 6 avoids it: QSslSocket::setActiveBackend("cert-only") loads every backend to list
    // them; a configuration handed to the QWebSocket, or the server's NonSecureMode, comes only
    // after that constructor. The bound stays.
    void unfinishedHandshakesHoldLittleMemory()
    {
        HandshakeFlood flood;
        holdUnfinishedHandshakes(flood);
        if (QTest::currentTestFailed())
            return;
#if !defined(__SANITIZE_ADDRESS__)
        // (AddressSanitizer's own bookkeeping of each read outweighs the bound.)
        QVERIFY2(flood.peakKb - flood.startKb <= 4 * 1024,
                 qPrintable(QString::number(flood.peakKb - flood.startKb)));
#endif
    }

private:
    struct HandshakeFlood
    {
        LoggedService service;
        std::vector<std::unique_ptr<QTcpSocket>> pending;
        WsClient user; // a page of the service's own user
        qint64 startKb = 0, peakKb = 0, held = 0;
    };

    // Starts the service, opens the 200 connections, has a page of the user get in, and waits
    // until at most 32 stay connected (or 5 s): their number, and the service's peak resident
    // memory at start and after.
    void holdUnfinishedHandshakes(HandshakeFlood &flood)
    {
        LoggedService &service = flood.service;
#if defined(__SANITIZE_ADDRESS__)
        // Freed memory waits in AddressSanitizer's quarantine (256 MiB unless told): keep it
        // small, so the peak shows what the service holds.
        const QByteArray asan = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", asan + ":quarantine_size_mb=16");
        const bool started = service.start();
        qputenv("ASAN_OPTIONS", asan);
#else
        const bool started = service.start();
#endif
        QVERIFY2(started, qPrintable(service.logText() + service.process.readAllStandardError() +
                                     service.process.readAllStandardOutput()));
        const qint64 pid = service.process.processId();
        flood.startKb = ProcStats::of(pid).peakRssKb;
        QByteArray header = "GET / HTTP/1.1\r\nHost: 127.0.0.1:12349\r\n";
        while (header.size() < 100 * 1000)
            header += "X-Padding: " + QByteArray(1000, 'a') + "\r\n";
        auto &pending = flood.pending;
        for (int i = 0; i < 200; ++i) {
            pending.push_back(std::make_unique<QTcpSocket>());
            pending.back()->connectToHost(QHostAddress::LocalHost, kPort);
            pending.back()->write(header);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(pending.begin(), pending.end(),
                                             [](const auto &s) {
                                                 return s->bytesToWrite() == 0 ||
                                                        s->state() !=
                                                            QAbstractSocket::ConnectedState;
                                             }),
                                 30000);
        // A page of the service's own user gets in past them.
        QVERIFY(flood.user.open(kPort));
        // Those it dropped are seen as closed here once their reset has come (well within Qt's
        // own 10 s handshake time-out, after which it drops them all).
        const auto connected = [&] {
            return std::count_if(pending.begin(), pending.end(), [](const auto &s) {
                return s->state() == QAbstractSocket::ConnectedState;
            });
        };
        (void)QTest::qWaitFor([&] { return connected() <= 32; }, 5000);
        flood.peakKb = ProcStats::of(pid).peakRssKb;
        flood.held = connected();
        qInfo("200 unfinished handshakes of 100 KB: %lld still connected; peak %lld KiB (%lld at "
              "start)",
              flood.held, flood.peakKb, flood.startKb);
    }
};

QTEST_MAIN(TestPageBounds)
#include "tst_pagebounds.moc"
