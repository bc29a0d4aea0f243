// Soak: the real service beneath the virtual pad, driven for a long time by pages on loopback.
//   signings   one page signs N times with the recorded signature; every image reply is decoded
//              and compared with the same strokes drawn in this process
//   cycles     M times: a page connects, TavoStartSign (the pad opens), TavoCloseSocket (the pad
//              closes, the socket closes with 1000)
//   pages      K times: a page connects, TavoStartSign, and leaves without TavoCloseSocket (the
//              pad stays open for the next page)
// Prints the service's open descriptors, threads and resident memory at the start, after each
// phase and at the end, and every failure. Exits 0 when every reply was right and neither
// descriptors nor threads grew beyond the slack, 1 on any failure, 77 when the service cannot be
// started here, 3 when the deadline passes.
//
//   soak [--signings N] [--cycles M] [--pages K] [--rate R] [--reports N] [--fd-slack F]
//        [--thread-slack T] [--deadline SECONDS]
// --reports plays only the first N reports of the signature in each signing.

#include "tests/common/procstats.h"
#include "tests/common/replies.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

const quint16 kPort = 12349;
const int kReplyTimeoutMs = 10000;

std::atomic<qint64> g_servicePid{0};

void startWatchdog(int seconds)
{
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "soak: over its %d s deadline, stopping\n", seconds);
        if (const qint64 pid = g_servicePid.load(); pid > 0)
            kill(pid_t(pid), SIGKILL);
        _exit(3);
    }).detach();
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(1);
    }
    return true;
}

// The service, run from a copy of the binary in a folder of its own: it writes sign.png beside
// itself, and a build folder's other runs must not write over the image it is about to send.
class SoakService
{
public:
    bool start()
    {
        binary = home.filePath(QStringLiteral("padx42"));
        if (!QFile::copy(QStringLiteral(PADX42_BINARY), binary))
            return false;
        QFile::setPermissions(binary, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), socketPath());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { readLog(); });
        process.start(QStringLiteral("bash"),
                      {QStringLiteral(PADX42_VPAD_RUN), QStringLiteral("--lib"),
                       QStringLiteral(PADX42_VPAD_PRELOAD), binary});
        if (!process.waitForStarted(5000))
            return false;
        g_servicePid.store(process.processId());
        if (!waitFor([this] { return listening || process.state() == QProcess::NotRunning; },
                     30000) ||
            !listening)
            return false;
        control.connectToServer(socketPath());
        return control.waitForConnected(5000);
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
        readLog();
    }

    QString socketPath() const { return home.filePath(QStringLiteral("vpad.sock")); }
    qint64 pid() const { return process.processId(); }
    bool running() const { return process.state() == QProcess::Running; }

    // One command on the kept control connection; its answer line.
    QString pad(const QString &command, int timeoutMs = 60000)
    {
        control.write(command.toUtf8() + '\n');
        control.flush();
        QElapsedTimer timer;
        timer.start();
        while (!control.canReadLine() && timer.elapsed() < timeoutMs &&
               control.state() == QLocalSocket::ConnectedState)
            control.waitForReadyRead(50);
        return QString::fromUtf8(control.readLine()).trimmed();
    }

    // Counts of the debug lines that matter, and the last part of the log; the whole log of a
    // long run is not kept.
    // startsServed: the reader's line for each start it served, after which the pad's reports
    // are drawn (what reached the host before it is dropped).
    int logins = 0, opened = 0, openFailed = 0, sanitizer = 0, startsServed = 0;
    QString tail;

    QProcess process;

private:
    void readLog()
    {
        pending += process.readAllStandardError();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            if (line.contains(QLatin1String("Chatserver listening on port 12349")))
                listening = true;
            logins += line.contains(QLatin1String(" web  login"));
            opened += line.contains(QLatin1String("ret = 0"));
            openFailed += line.contains(QLatin1String("ret = -1"));
            startsServed += line.contains(QLatin1String(" served: the sign command sent"));
            sanitizer += line.contains(QLatin1String("ERROR: AddressSanitizer")) ||
                         line.contains(QLatin1String("runtime error:")) ||
                         line.contains(QLatin1String("ERROR: LeakSanitizer"));
            tail += line + QLatin1Char('\n');
            if (tail.size() > 16000)
                tail.remove(0, tail.size() - 8000);
        }
    }

    QTemporaryDir home;
    QString binary;
    QByteArray pending;
    bool listening = false;
    QLocalSocket control;
};

// The device's own view: how often its interface was claimed and released, and the commands
// it received.
class DeviceEvents : public QObject
{
public:
    bool open(const QString &socketPath)
    {
        QObject::connect(&socket, &QLocalSocket::readyRead, this, [this] {
            while (socket.canReadLine()) {
                const QByteArray line = socket.readLine().trimmed();
                watching = watching || line.startsWith("ok watching");
                // hidapi opens the device while it enumerates, too: count the claims.
                opened += line == "claimed 1";
                closed += line == "released 1";
                if (line.startsWith("feature 06 "))
                    ++commands[qBound(0, line.mid(11, 2).toInt(nullptr, 16), 7)];
            }
        });
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("watch\n");
        socket.flush();
        // Events count from the answer on; a command sent before it would go unseen.
        return waitFor([this] { return watching; }, 5000);
    }

    bool watching = false;
    int opened = 0, closed = 0;
    int commands[8] = {};
    QLocalSocket socket;
};

struct Options
{
    int signings = 10000, cycles = 1000, pages = 1000, rate = 4000;
    int reports = 0; // the first this many reports of the signature; 0: all of them
    int fdSlack = 4, threadSlack = 2, deadline = 3600;
};

class Soak
{
public:
    Soak(const Options &o) : options(o) {}

    int run()
    {
        samples = strokes::load(QStringLiteral(PADX42_STROKES));
        strokeFile = QStringLiteral(PADX42_STROKES);
        if (options.reports > 0) {
            samples = samples.mid(0, options.reports);
            strokeFile = strokeDir.filePath(QStringLiteral("signature.txt"));
            if (!strokes::write(strokeFile, samples)) {
                std::fprintf(stderr, "soak: cannot write %s\n", qPrintable(strokeFile));
                return 1;
            }
        }
        if (samples.size() < 100) {
            std::fprintf(stderr, "soak: cannot read %s\n", PADX42_STROKES);
            return 1;
        }
        expected = strokes::render(samples);
        if (!service.start() || !device.open(service.socketPath())) {
            std::fprintf(stderr,
                         "soak: SKIP: the service does not start on the virtual pad here\n"
                         "%s\n",
                         qPrintable(service.tail.right(4000)));
            service.stop();
            return 77;
        }
        std::printf("soak: %d signings at %d reports/s (%d reports each), %d pad open/close "
                    "cycles, %d page connect/leave cycles\n",
                    options.signings, options.rate, int(samples.size()), options.cycles,
                    options.pages);
        QElapsedTimer wall;
        wall.start();

        // One of each first, so that what the service sets up once (the reader's and hidapi's
        // first run, the image encoder, the pad's enumeration) is in the starting figures.
        signings(1, true);
        openCloseCycles(1);
        pageCycles(1);
        closeHeldPad();
        settle();
        const ProcStats start = ProcStats::of(service.pid());
        print("start", start);

        QElapsedTimer phase;
        phase.start();
        signings(options.signings, false);
        print("after signings", ProcStats::of(service.pid()), phase.restart());
        openCloseCycles(options.cycles);
        print("after open/close cycles", ProcStats::of(service.pid()), phase.restart());
        pageCycles(options.pages);
        closeHeldPad();
        print("after page cycles", ProcStats::of(service.pid()), phase.restart());

        settle(start);
        const ProcStats end = ProcStats::of(service.pid());
        print("end", end);
        if (!service.running())
            fail(QStringLiteral("the service is no longer running"));
        if (end.fds > start.fds + options.fdSlack)
            fail(QStringLiteral("open descriptors grew from %1 to %2").arg(start.fds).arg(end.fds));
        if (end.threads > start.threads + options.threadSlack)
            fail(QStringLiteral("threads grew from %1 to %2").arg(start.threads).arg(end.threads));
        service.stop();
        if (service.sanitizer > 0)
            fail(QStringLiteral("sanitizer reports in the service's log"));

        std::printf("soak: %d signings right, %d open/close cycles right, %d page cycles right; "
                    "pad opened %d times, closed %d; %d page logins; %d failures; %.1f s\n",
                    rightSignings, rightCycles, rightPages, device.opened, device.closed,
                    service.logins, failures, wall.elapsed() / 1000.0);
        if (failures > 0)
            std::printf("--- end of the service's log ---\n%s", qPrintable(service.tail));
        return failures == 0 ? 0 : 1;
    }

private:
    void print(const char *when, const ProcStats &s, qint64 ms = -1)
    {
        std::printf("soak: %-24s %s%s\n", when, qPrintable(s.toString()),
                    ms < 0 ? ""
                           : qPrintable(QStringLiteral(" (%1 s)").arg(ms / 1000.0, 0, 'f', 1)));
        std::fflush(stdout);
    }

    void fail(const QString &what)
    {
        ++failures;
        std::printf("soak: FAIL %s\n", qPrintable(what));
        std::fflush(stdout);
    }

    // Opens a page and waits until the service has taken it as the active one.
    std::unique_ptr<WsClient> connectPage()
    {
        const int before = service.logins;
        auto page = std::make_unique<WsClient>();
        if (!page->open(kPort)) {
            fail(QStringLiteral("a page could not connect"));
            return nullptr;
        }
        if (!waitFor([&] { return service.logins > before; }, kReplyTimeoutMs)) {
            fail(QStringLiteral("a page was not taken as the active one"));
            return nullptr;
        }
        return page;
    }

    bool closeSocket(WsClient &page)
    {
        page.send(QStringLiteral("TavoCloseSocket"));
        if (!waitFor([&] { return page.isDisconnected; }, kReplyTimeoutMs)) {
            fail(QStringLiteral("TavoCloseSocket did not close the socket"));
            return false;
        }
        if (page.closeCode != 1000) {
            fail(QStringLiteral("TavoCloseSocket closed with code %1").arg(page.closeCode));
            return false;
        }
        return true;
    }

    void signings(int count, bool warmUp)
    {
        auto page = connectPage();
        if (!page)
            return;
        for (int i = 0; i < count && page; ++i) {
            const int starts = device.commands[1];
            const int served = service.startsServed;
            page->send(QStringLiteral("TavoStartSign"));
            if (!waitFor([&] { return device.commands[1] > starts; }, kReplyTimeoutMs)) {
                fail(QStringLiteral("signing %1: TavoStartSign did not reach the pad").arg(i));
                break;
            }
            // The page's first start begins its signing, which the reader serves; the later ones
            // only send the sign command again (what is drawn from then on stays).
            if (i == 0 &&
                !waitFor([&] { return service.startsServed > served; }, kReplyTimeoutMs)) {
                fail(QStringLiteral("signing %1: the reader did not serve the start").arg(i));
                break;
            }
            const QString played =
                service.pad(QStringLiteral("play %1 %2").arg(strokeFile).arg(options.rate));
            const QString confirmed = service.pad(QStringLiteral("button OK"));
            if (played != QLatin1String("ok played") || confirmed != QLatin1String("ok")) {
                fail(QStringLiteral("signing %1: the pad answered %2 / %3")
                         .arg(i)
                         .arg(played, confirmed));
                break;
            }
            if (!waitFor([&] { return page->received.size() >= 2; }, kReplyTimeoutMs)) {
                fail(QStringLiteral("signing %1: %2 replies").arg(i).arg(page->received.size()));
                break;
            }
            const QImage image = strokes::imageFromReply(page->received.value(1));
            if (page->received.size() != 2 || page->received[0] != kOk) {
                fail(QStringLiteral("signing %1: replies %2")
                         .arg(i)
                         .arg(page->received.join(QLatin1Char(' ')).left(200)));
            } else if (image != expected) {
                int differ = 0;
                for (int y = 0; y < expected.height() && !image.isNull(); ++y)
                    for (int x = 0; x < expected.width(); ++x)
                        differ += image.pixel(x, y) != expected.pixel(x, y);
                if (!qEnvironmentVariableIsEmpty("PADX42_SOAK_DUMP")) {
                    const QString dir = qEnvironmentVariable("PADX42_SOAK_DUMP");
                    image.save(QStringLiteral("%1/got-%2.png").arg(dir).arg(i));
                    expected.save(QStringLiteral("%1/expected.png").arg(dir));
                }
                fail(QStringLiteral("signing %1: the image differs from the strokes (%2, %3 "
                                    "pixels differ)")
                         .arg(i)
                         .arg(image.isNull() ? QStringLiteral("no PNG") : QStringLiteral("PNG"))
                         .arg(differ));
            } else if (!warmUp) {
                ++rightSignings;
            }
            page->received.clear();
            if ((i + 1) % 1000 == 0 && !warmUp)
                print(qPrintable(QStringLiteral("  %1 signings").arg(i + 1)),
                      ProcStats::of(service.pid()));
        }
        if (page)
            closeSocket(*page);
    }

    void openCloseCycles(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int opened = device.opened, closed = device.closed;
            auto page = connectPage();
            if (!page)
                return;
            page->send(QStringLiteral("TavoStartSign"));
            if (!closeSocket(*page))
                return;
            if (!waitFor([&] { return device.closed > closed; }, kReplyTimeoutMs) ||
                device.opened != opened + 1) {
                fail(QStringLiteral("cycle %1: the pad was opened %2 and closed %3 times")
                         .arg(i)
                         .arg(device.opened - opened)
                         .arg(device.closed - closed));
                return;
            }
            rightCycles += count > 1;
        }
    }

    // Pages that leave without closing: the first opens the pad, the others find it open.
    void pageCycles(int count)
    {
        const int opened = device.opened;
        for (int i = 0; i < count; ++i) {
            auto page = connectPage();
            if (!page)
                return;
            const int starts = device.commands[1];
            page->send(QStringLiteral("TavoStartSign"));
            if (!waitFor([&] { return device.commands[1] > starts; }, kReplyTimeoutMs)) {
                fail(QStringLiteral("page %1: TavoStartSign did not reach the pad").arg(i));
                return;
            }
            // A tab that goes away: the close handshake, without TavoCloseSocket.
            page->socket.close(QWebSocketProtocol::CloseCodeGoingAway);
            if (!waitFor([&] { return page->isDisconnected; }, kReplyTimeoutMs)) {
                fail(QStringLiteral("page %1: the service never closed its side").arg(i));
                return;
            }
            rightPages += count > 1;
        }
        if (device.opened > opened + 1)
            fail(QStringLiteral("pages that left reopened the pad %1 times")
                     .arg(device.opened - opened));
    }

    // The pad is held open by the page cycles; one page closes it, as the starting state was.
    void closeHeldPad()
    {
        const int closed = device.closed;
        if (auto page = connectPage();
            page && closeSocket(*page) &&
            !waitFor([&] { return device.closed > closed; }, kReplyTimeoutMs))
            fail(QStringLiteral("TavoCloseSocket did not close the held pad"));
    }

    // Sockets are deleted on the service's next turns: waits until the figures are down to
    // the target, or else until they stay the same over 100 ms (at most 3 s either way).
    void settle(const ProcStats &target = ProcStats())
    {
        ProcStats last = ProcStats::of(service.pid());
        QElapsedTimer steady;
        steady.start();
        waitFor(
            [&] {
                const ProcStats now = ProcStats::of(service.pid());
                if (target.fds >= 0 && now.fds <= target.fds && now.threads <= target.threads)
                    return true;
                if (now.fds != last.fds || now.threads != last.threads) {
                    last = now;
                    steady.restart();
                }
                return steady.elapsed() >= 100;
            },
            3000);
    }

    Options options;
    SoakService service;
    DeviceEvents device;
    QList<strokes::Sample> samples;
    QTemporaryDir strokeDir;
    QString strokeFile;
    QImage expected;
    int failures = 0, rightSignings = 0, rightCycles = 0, rightPages = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        int *target = a == QLatin1String("--signings")       ? &options.signings
                      : a == QLatin1String("--cycles")       ? &options.cycles
                      : a == QLatin1String("--pages")        ? &options.pages
                      : a == QLatin1String("--rate")         ? &options.rate
                      : a == QLatin1String("--reports")      ? &options.reports
                      : a == QLatin1String("--fd-slack")     ? &options.fdSlack
                      : a == QLatin1String("--thread-slack") ? &options.threadSlack
                      : a == QLatin1String("--deadline")     ? &options.deadline
                                                             : nullptr;
        bool ok = false;
        if (target && hasValue)
            *target = args[++i].toInt(&ok);
        if (!ok || *target < 0 || (target == &options.rate && *target == 0)) {
            std::fprintf(stderr,
                         "usage: soak [--signings N] [--cycles M] [--pages K] [--rate R] "
                         "[--reports N] [--fd-slack F] [--thread-slack T] [--deadline SECONDS]\n");
            return 64;
        }
    }
    if (options.deadline > 0)
        startWatchdog(options.deadline);
    return Soak(options).run();
}
