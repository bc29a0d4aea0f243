// What a signing costs on the real service, run beneath the virtual pad with a page on loopback,
// each figure beside its in-process floor measured in the same run:
//   confirm to image at the page, against PNG + base64 of the same image in this process;
//   the steady pen report rate the service keeps up with, checked against this process's own
//   rendering of the same reports; CPU while idle, with the pad open, and while streaming;
//   resident memory over 1000 signings and its peak, also after a page sent 512 MiB; start-up to
//   the first accepted WebSocket connection; TavoCloseSocket to the close frame, with the pad open
//   and idle.
// Prints one table and writes the same as JSON. Reports numbers only; it fails only when the
// service cannot be driven at all.
//
//   bench_service [--json PATH] [--penreport PATH] [--cpu-seconds N] [--timed N] [--signings N]
//                 [--rate N] [--deadline SECONDS]

#include "bench/benchsupport.h"
#include "capture/captureloop.h"
#include "capture/pngwriter.h"
#include "capture/signaturecanvas.h"
#include "pad/padreports.h"
#include "tests/common/rawpage.h"
#include "tests/common/replies.h"
#include "tests/common/service.h"
#include "tests/common/strokes.h"
#include "tests/common/wsclient.h"
#include "web/chatserver.h"
#include "web/protocol.h"
#include "web/qtcompat.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

const quint16 kPort = 12349;
const int kConfirmTimeoutMs = 10000;
// Reports of the brief signings that only count for memory.
const size_t kBriefReports = 100;
// Rates tried for the steady stream, reports per second.
const int kRates[] = {200, 500, 1000, 2000, 5000, 10000, 20000};
// The fastest rate the timed signings use: beyond it the run gains little time.
const int kMaxConfirmRate = 5000;
// Pages that open the pad and close it again, for the close time.
const int kCloses = 40;
// Signings each on a connection of its own.
const int kFreshSignings = 30;

QString cpuModel()
{
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly | QIODevice::Text))
        for (const QByteArray &line : info.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
    return QStringLiteral("unknown");
}

// ---- the recorded signature, drawn here as the service draws it --------------------------------

using strokes::Sample;

// The stroke file as a vector, the shape the phases below index and slice.
std::vector<Sample> loadStrokes(const QString &path)
{
    const QList<Sample> samples = strokes::load(path);
    return std::vector<Sample>(samples.begin(), samples.end());
}

// The canvas after the samples, drawn by the service's own canvas code; as ARGB32, the format a
// page gets back from the PNG.
QImage render(const std::vector<Sample> &samples, SignatureCanvas &canvas)
{
    unsigned char report[10] = {};
    for (const Sample &s : samples) {
        encodePenSample(report, PenSample{s.x, s.y, s.pressure});
        canvas.handlePenData(report);
    }
    canvas.end();
    return canvas.image().convertToFormat(QImage::Format_ARGB32);
}

QImage imageOfReply(const QString &reply)
{
    if (!reply.startsWith(kImagePrefix) || !reply.endsWith(QLatin1String("\"}")))
        return QImage();
    const QString base64 = reply.mid(kImagePrefix.size(), reply.size() - kImagePrefix.size() - 2);
    return QImage::fromData(QByteArray::fromBase64(base64.toLatin1()), "PNG")
        .convertToFormat(QImage::Format_ARGB32);
}

// ---- the floor: the same image encoded once, in process -----------------------------------------

struct Floor
{
    Stats pngBase64;     // QImage (the canvas's own format) to PNG in memory, then base64
    Stats savePipeline;  // what the service computes: PNG once, sign.png, base64, the JSON
    qint64 pngBytes = 0; // size of the PNG
    qint64 replyChars = 0;
};

// Evicts what the caches hold: the service's reader encodes after it has waited for reports, with
// its caches taken by whatever ran meanwhile.
void sweepCaches()
{
    static std::vector<char> sweep(64 << 20);
    for (size_t i = 0; i < sweep.size(); i += 64)
        sweep[i] = char(sweep[i] + 1);
}

// The service's own writer (PngWriter), kept from one round to the next as the reader keeps it;
// each round after a pause and a sweep of the caches.
Floor measureFloor(SignatureCanvas &canvas, const QString &dir, int rounds)
{
    Floor floor;
    const QImage &image = canvas.image(); // ARGB32 premultiplied, as on the reader thread
    const QString path = dir + QStringLiteral("/sign.png");
    PngWriter writer;
    std::vector<double> a, c;
    for (int i = 0; i < rounds; ++i) {
        QThread::msleep(20);
        sweepCaches();
        QElapsedTimer timer;
        timer.start();
        const QByteArray png = writer.encode(image);
        const QByteArray base64 = png.toBase64();
        a.push_back(milliseconds(timer));
        floor.pngBytes = png.size();

        QThread::msleep(20);
        sweepCaches();
        timer.restart();
        const QByteArray again = writer.encode(image);
        const bool written = writeImageFile(path, again);
        const QString reply = imageReply(again.toBase64());
        const QByteArray wire = reply.toUtf8(); // what a text frame carries
        c.push_back(milliseconds(timer));
        floor.replyChars = wire.size();
        if (base64.isEmpty() || !written)
            break;
    }
    QFile::remove(path);
    floor.pngBase64 = stats(a);
    floor.savePipeline = stats(c);
    return floor;
}

// ---- driving the service
// -------------------------------------------------------------------------

// One connection to the virtual pad's control socket, kept open across commands.
class PadControl
{
public:
    bool open(const QString &path)
    {
        socket.connectToServer(path);
        return socket.waitForConnected(5000);
    }

    // Sends one command; blocks for its answer line.
    QString command(const QString &text, int timeoutMs)
    {
        socket.write(text.toUtf8() + '\n');
        socket.flush();
        return answer(timeoutMs);
    }

    QString answer(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!socket.canReadLine() && timer.elapsed() < timeoutMs &&
               socket.state() == QLocalSocket::ConnectedState)
            socket.waitForReadyRead(50);
        return QString::fromUtf8(socket.readLine()).trimmed();
    }

    QLocalSocket socket;
};

struct Signing
{
    bool replied = false; // both replies came
    bool matches = false; // the image is what this process draws from the same reports
    double answerMs = -1; // "button OK" written → its "ok" answer read
    double okMs = -1;     // "button OK" written → TavoOK at the page
    double imageMs = -1;  // "button OK" written → the whole TavoSignBase64 message at the page
    qint64 replyChars = 0;
};

// A stroke file and what its image must be.
struct Strokes
{
    QString path;
    std::vector<Sample> samples;
    QImage reference;
    QString goodReply; // a reply already found to hold the reference image
};

Strokes strokesOf(const QString &path)
{
    Strokes strokes{path, loadStrokes(path), QImage(), QString()};
    SignatureCanvas canvas;
    strokes.reference = render(strokes.samples, canvas);
    return strokes;
}

class Bench
{
public:
    bool start()
    {
        if (!service.start())
            return false;
        pid = service.process.processId();
        g_servicePid = pid;
        return pad.open(service.socketPath());
    }

    bool connectPage()
    {
        QObject::connect(&page.socket, &QWebSocket::textMessageReceived, &page,
                         [this](const QString &text) { onMessage(text); });
        if (!page.open(kPort))
            return false;
        page.send(QStringLiteral("TavoStartSign"));
        QTest::qWait(300);
        return true;
    }

    // The page as a shop's page works: a connection of its own for each signing, with
    // TavoStartSign sent as soon as it is open. The last one is closed first.
    bool reconnectPage()
    {
        if (page.socket.state() != QAbstractSocket::UnconnectedState) {
            page.socket.close();
            QElapsedTimer timer;
            timer.start();
            while (page.socket.state() != QAbstractSocket::UnconnectedState &&
                   timer.elapsed() < 5000)
                QTest::qWait(1);
        }
        if (!page.open(kPort))
            return false;
        page.send(QStringLiteral("TavoStartSign"));
        QTest::qWait(300); // the pad is told to sign
        return true;
    }

    // Plays the strokes at `rate`, then presses confirm and times the replies.
    Signing sign(Strokes &strokes, int rate, bool settle = true)
    {
        Signing result;
        const int playMs = int(1000.0 * double(strokes.samples.size()) / rate) + 10000;
        const QString played =
            pad.command(QStringLiteral("play %1 %2").arg(strokes.path).arg(rate), playMs);
        if (!played.startsWith(QLatin1String("ok")))
            ++playFailures; // the virtual pad's own queue was full: the rest was not sent
        // The virtual pad's bus carries a report a millisecond: play answers once its reports
        // wait device-side, up to 64 of them, and a confirm sent then would wait behind them.
        // Once they have all reached the host, the reader is let drain what hidapi holds, so that
        // the confirm is timed on its own.
        if (settle) {
            if (!pad.command(QStringLiteral("sync"), 10000).startsWith(QLatin1String("ok")))
                ++syncFailures;
            QTest::qWait(15);
        }
        result = confirm();
        ++signings;
        if (result.replied) {
            if (lastImage == strokes.goodReply) {
                result.matches = true;
            } else {
                result.matches = imageOfReply(lastImage) == strokes.reference;
                if (result.matches)
                    strokes.goodReply = lastImage;
            }
        }
        return result;
    }

    Signing confirm()
    {
        Signing result;
        gotOk = gotImage = false;
        okMs = imageMs = answerMs = -1;
        lastImage.clear();
        QEventLoop loop;
        auto onAnswer = QObject::connect(&pad.socket, &QLocalSocket::readyRead, &loop, [&] {
            if (answerMs < 0 && pad.socket.canReadLine()) {
                answerMs = milliseconds(clock);
                pad.socket.readLine();
            }
            if (gotImage && answerMs >= 0)
                loop.quit();
        });
        waitLoop = &loop;
        QTimer::singleShot(kConfirmTimeoutMs, &loop, &QEventLoop::quit);
        clock.start();
        pad.socket.write("button OK\n");
        pad.socket.flush();
        loop.exec();
        waitLoop = nullptr;
        QObject::disconnect(onAnswer);
        if (answerMs < 0)
            pad.answer(1000);
        result.answerMs = answerMs;
        result.okMs = okMs;
        result.imageMs = imageMs;
        result.replied = gotOk && gotImage;
        result.replyChars = lastImage.toUtf8().size();
        return result;
    }

    qint64 pid = 0;
    Service service;
    PadControl pad;
    WsClient page;
    int signings = 0;
    int playFailures = 0;
    int syncFailures = 0; // the virtual pad's bus not empty within 10 s

private:
    void onMessage(const QString &text)
    {
        const double at = milliseconds(clock);
        if (text == kOk) {
            gotOk = true;
            okMs = at;
        } else if (text.startsWith(kImagePrefix)) {
            gotImage = true;
            imageMs = at;
            lastImage = text;
            if (waitLoop && answerMs >= 0)
                waitLoop->quit();
        }
    }

    QElapsedTimer clock;
    QEventLoop *waitLoop = nullptr;
    bool gotOk = false, gotImage = false;
    double okMs = -1, imageMs = -1, answerMs = -1;
    QString lastImage;
};

// The recorded signature, repeated to `reports` lines, in a file for `play`.
QString writeStream(const std::vector<Sample> &samples, int reports)
{
    const QString path = QDir::temp().filePath(
        QStringLiteral("padx42-bench-%1.txt").arg(QCoreApplication::applicationPid()));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || samples.empty())
        return QString();
    QTextStream out(&file);
    for (int i = 0; i < reports; ++i) {
        const Sample &s = samples[size_t(i) % samples.size()];
        out << s.x << ' ' << s.y << ' ' << s.pressure << '\n';
    }
    return path;
}

// From process start to the first completed WebSocket opening handshake, in ms; -1 if never.
double timeStartup()
{
    Service service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), service.socketPath());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QFileInfo(service.socketPath()).path());
    service.process.setProcessEnvironment(env);
    service.process.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    service.process.start(QStringLiteral("bash"),
                          {QStringLiteral(PADX42_VPAD_RUN), QStringLiteral("--lib"),
                           QStringLiteral(PADX42_VPAD_PRELOAD), QStringLiteral(PADX42_BINARY)});
    if (!service.process.waitForStarted(5000))
        return -1;
    g_servicePid = service.process.processId();
    double at = -1;
    while (timer.elapsed() < 15000 && service.process.state() == QProcess::Running) {
        QWebSocket socket;
        QEventLoop loop;
        bool connected = false;
        QObject::connect(&socket, &QWebSocket::connected, &loop, [&] {
            connected = true;
            loop.quit();
        });
        QObject::connect(&socket, webSocketErrorSignal(), &loop, &QEventLoop::quit);
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(kPort)));
        loop.exec();
        if (connected) {
            at = milliseconds(timer);
            socket.close();
            QTest::qWait(20);
            break;
        }
        socket.abort();
        QThread::msleep(2);
    }
    service.stop();
    g_servicePid = 0;
    return at;
}

// From TavoCloseSocket sent by a page that holds the pad open, idle for `idleMs`, to the close
// frame at that page, in ms; -1 if none came. The reader then sits in its longest wait, which
// the pad's close has to wait out.
double timeClose(WsClient &page, int idleMs)
{
    QTest::qWait(idleMs);
    QEventLoop loop;
    double at = -1;
    QElapsedTimer timer;
    const auto closed = [&] {
        if (at < 0)
            at = milliseconds(timer);
        loop.quit();
    };
    QObject::connect(&page.socket, &QWebSocket::aboutToClose, &loop, closed);
    QObject::connect(&page.socket, &QWebSocket::disconnected, &loop, closed);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    timer.start();
    page.send(QStringLiteral("TavoCloseSocket"));
    if (page.socket.state() == QAbstractSocket::ConnectedState)
        loop.exec();
    return at;
}

// Pages that each open the pad (TavoStartSign), leave it idle for a while and close it.
std::vector<double> timeCloses(int count, qint64 untilMs)
{
    std::vector<double> times;
    for (int i = 0; i < count && g_run.elapsed() < untilMs; ++i) {
        WsClient page;
        if (!page.open(kPort))
            continue;
        page.send(QStringLiteral("TavoStartSign"));
        // Idle times spread over 150 to 450 ms: the reader's wait has grown to its longest,
        // and the close comes at any point of it.
        const double at = timeClose(page, 150 + (i * 97) % 300);
        if (at >= 0)
            times.push_back(at);
        if (page.socket.state() != QAbstractSocket::UnconnectedState)
            (void)QTest::qWaitFor([&] { return page.isDisconnected; }, 2000);
    }
    return times;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString jsonPath = arg(args, QStringLiteral("--json"), QString());
    const QString penreportPath = arg(args, QStringLiteral("--penreport"), QString());
    const int cpuWindowSeconds = arg(args, QStringLiteral("--cpu-seconds"), "10").toInt();
    const int timedSignings = std::max(1, arg(args, QStringLiteral("--timed"), "100").toInt());
    const int totalSignings =
        std::max(timedSignings + 1, arg(args, QStringLiteral("--signings"), "1000").toInt());
    int confirmRate = arg(args, QStringLiteral("--rate"), "0").toInt(); // 0: from the rates
    g_run.start();
    const double loadStart = loadAverage();
    const int deadline = arg(args, QStringLiteral("--deadline"), "240").toInt();
    startWatchdog("bench_service", deadline);
    // The brief signings stop here at the latest, however many were done, so that the closes and
    // the end of the run fit in time.
    const qint64 signingsEndMs = qint64(deadline - 40) * 1000;
    const qint64 closesEndMs = qint64(deadline - 12) * 1000;

    const int cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    const QString cpu = cpuModel();
    QJsonObject json{{"machine", QJsonObject{{"nproc", cores},
                                             {"cpu", cpu},
                                             {"kernel", QSysInfo::kernelVersion()},
                                             {"qt", QString::fromLatin1(qVersion())}}}};

    Strokes full = strokesOf(QStringLiteral(PADX42_STROKES));
    if (full.samples.empty()) {
        std::fprintf(stderr, "no strokes in %s\n", PADX42_STROKES);
        return 1;
    }
    // The signings that only count for memory: the signature's first stroke, then pen up.
    QTemporaryDir scratch;
    Strokes brief;
    {
        const QString path = scratch.filePath(QStringLiteral("brief.txt"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            QTextStream out(&file);
            for (size_t i = 0; i < full.samples.size() && i < kBriefReports; ++i)
                out << full.samples[i].x << ' ' << full.samples[i].y << ' '
                    << full.samples[i].pressure << '\n';
            out << full.samples[kBriefReports].x << ' ' << full.samples[kBriefReports].y << " 0\n";
        }
        file.close();
        brief = strokesOf(path);
    }

    progress("floor");
    // The floor, on the image the timed signings must produce.
    Floor floor;
    {
        SignatureCanvas canvas;
        render(full.samples, canvas);
        floor = measureFloor(canvas, scratch.path(), 15);
    }

    progress("start-up");
    // Start-up first, before the long-lived service holds the port.
    std::vector<double> starts;
    for (int i = 0; i < 10; ++i) {
        const double at = timeStartup();
        if (at >= 0)
            starts.push_back(at);
    }
    const Stats startup = stats(starts);

    Bench bench;
    if (!bench.start()) {
        std::fprintf(stderr, "the service did not start:\n%s\n", qPrintable(bench.service.log()));
        return 1;
    }
    const qint64 pid = bench.pid;
    const int window = cpuWindowSeconds * 1000;

    progress("idle");
    // Idle: started, no page.
    QTest::qWait(300);
    const qint64 rssIdle = residentKiB(pid);
    double before = cpuSeconds(pid);
    QTest::qWait(window);
    const double cpuIdle = cpuSeconds(pid) - before;

    progress("pad open");
    // A page connected, the pad open, nobody signing.
    if (!bench.connectPage()) {
        std::fprintf(stderr, "no connection to the service\n");
        return 1;
    }
    before = cpuSeconds(pid);
    QTest::qWait(window);
    const double cpuOpen = cpuSeconds(pid) - before;

    progress("first signing");
    // The first signing, at the rate of a pen: also the first of the steady rates.
    const Signing first = bench.sign(full, kRates[0]);
    const qint64 rssFirst = residentKiB(pid);
    if (!first.replied) {
        std::fprintf(stderr, "the first signing got no image:\n%s\n",
                     qPrintable(bench.service.log().right(2000)));
        return 1;
    }

    progress("stream");
    // A steady 200 reports/s stream of the recorded signature, then clear.
    const QString stream = writeStream(full.samples, 200 * cpuWindowSeconds);
    before = cpuSeconds(pid);
    QElapsedTimer streamTimer;
    streamTimer.start();
    const QString streamed =
        bench.pad.command(QStringLiteral("play ") + stream + QStringLiteral(" 200"), window * 3);
    const double cpuStream = cpuSeconds(pid) - before;
    const double streamSeconds = streamTimer.elapsed() / 1000.0;
    QFile::remove(stream);
    bench.pad.command(QStringLiteral("button CL"), 5000);
    if (!streamed.startsWith(QLatin1String("ok")))
        std::fprintf(stderr, "the stream failed: %s\n", qPrintable(streamed));

    progress("rates");
    // Steady rates: the recorded signature at each, its image against this process's drawing.
    struct RateRow
    {
        int rate, passes, identical, refused;
    };
    std::vector<RateRow> rates;
    QJsonArray rateRows;
    int highestKept = 0;
    bool keptSoFar = true;
    for (const int rate : kRates) {
        const int passes = rate <= 2000 ? 1 : 3;
        const int refusedBefore = bench.playFailures;
        int identical = rate == kRates[0] && first.matches ? 1 : 0;
        if (rate == kRates[0]) {
            rates.push_back({rate, passes, identical, 0});
            keptSoFar = identical == passes;
            highestKept = keptSoFar ? rate : 0;
            rateRows.append(QJsonObject{{"rate", rate},
                                        {"reports", int(full.samples.size())},
                                        {"passes", passes},
                                        {"identical", identical},
                                        {"refused_by_virtual_pad", 0}});
            continue;
        }
        for (int p = 0; p < passes; ++p)
            identical += bench.sign(full, rate).matches ? 1 : 0;
        const int refused = bench.playFailures - refusedBefore;
        rates.push_back({rate, passes, identical, refused});
        keptSoFar = keptSoFar && identical == passes;
        if (keptSoFar)
            highestKept = rate;
        rateRows.append(QJsonObject{{"rate", rate},
                                    {"reports", int(full.samples.size())},
                                    {"passes", passes},
                                    {"identical", identical},
                                    {"refused_by_virtual_pad", refused}});
    }

    progress("signings");
    if (confirmRate <= 0)
        confirmRate = std::max(kRates[0], std::min(kMaxConfirmRate, highestKept));
    // Confirm to image: timed signings of the whole signature, then brief ones up to the total.
    std::vector<double> toImage, toOk, toAnswer, briefImage, briefWall;
    int mismatched = 0, timedMismatched = 0, unanswered = 0, timedDone = 0, briefDone = 0;
    qint64 replyBytes = 0, rssTimed = 0;
    const int playFailuresBefore = bench.playFailures;
    QElapsedTimer signingTimer;
    signingTimer.start();
    while (bench.signings < totalSignings) {
        const bool timed = timedDone < timedSignings;
        if (!timed && g_run.elapsed() > signingsEndMs)
            break;
        QElapsedTimer wall;
        wall.start();
        const Signing s = bench.sign(timed ? full : brief, confirmRate, timed);
        if (!timed) {
            ++briefDone;
            briefWall.push_back(milliseconds(wall));
            briefImage.push_back(s.imageMs);
        }
        if (!s.replied) {
            ++unanswered;
            bench.confirm(); // whatever was left, so that the next signing starts clean
            continue;
        }
        mismatched += s.matches ? 0 : 1;
        timedMismatched += timed && !s.matches ? 1 : 0;
        if (timed) {
            toImage.push_back(s.imageMs);
            toOk.push_back(s.okMs);
            if (s.answerMs >= 0)
                toAnswer.push_back(s.answerMs);
            replyBytes = s.replyChars;
            if (++timedDone == timedSignings) {
                rssTimed = residentKiB(pid);
                progress("brief signings");
            }
        }
    }
    const int signingRefused = bench.playFailures - playFailuresBefore;
    const double signingSeconds = signingTimer.elapsed() / 1000.0;
    const qint64 rssLast = residentKiB(pid);
    const qint64 peakSignings = peakResidentKiB(pid);
    const Stats image = stats(toImage), ok = stats(toOk), answer = stats(toAnswer);
    const Stats briefConfirm = stats(briefImage), briefSigning = stats(briefWall);

    progress("fresh connections");
    // Confirm to image with a new connection for each signing, TavoStartSign sent at once and
    // the brief strokes played at the same rate: the page's kernel acknowledges late right after
    // it has sent, so what a service holds back for an acknowledgement shows here.
    std::vector<double> freshImage, freshOk;
    int freshFailed = 0;
    for (int i = 0; i < kFreshSignings && g_run.elapsed() < signingsEndMs + 30000; ++i) {
        if (!bench.reconnectPage()) {
            ++freshFailed;
            continue;
        }
        const Signing s = bench.sign(brief, confirmRate, true);
        if (!s.replied || !s.matches) {
            ++freshFailed;
            if (!s.replied)
                bench.confirm();
            continue;
        }
        freshImage.push_back(s.imageMs);
        freshOk.push_back(s.okMs);
    }
    const Stats fresh = stats(freshImage), freshOkStats = stats(freshOk);
    // Brief strokes give a smaller image than the floor's: its own floor, the same way.
    Floor briefFloor;
    {
        SignatureCanvas canvas;
        render(brief.samples, canvas);
        briefFloor = measureFloor(canvas, scratch.path(), 15);
    }

    progress("closes");
    std::vector<double> closeTimes;
    {
        const double held = timeClose(bench.page, 300);
        if (held >= 0)
            closeTimes.push_back(held);
        const std::vector<double> more = timeCloses(kCloses, closesEndMs);
        closeTimes.insert(closeTimes.end(), more.begin(), more.end());
    }
    const Stats closing = stats(closeTimes);

    progress("hostile page");
    // A page that sends one 512 MiB text message in 1 MiB frames: the service closes it at the
    // bound on what one connection may send; its peak shows what it held meanwhile.
    qint64 hostileSentMiB = -1;
    {
        RawPage hostile;
        if (hostile.open(kPort)) {
            hostileSentMiB = hostile.stream(RawPage::Text, 512 << 20, 1 << 20, 10000) >> 20;
            (void)hostile.waitForClosed(5000);
        }
    }
    const qint64 peakHostile = peakResidentKiB(pid);

    progress("done");
    QTest::qWait(200);
    bench.service.stop();
    g_servicePid = 0;

    // The pen report microbenchmark, when scripts/bench ran it first.
    QJsonArray micro;
    {
        QFile file(penreportPath);
        if (!penreportPath.isEmpty() && file.open(QIODevice::ReadOnly))
            micro = QJsonDocument::fromJson(file.readAll()).object().value("benchmarks").toArray();
    }

    // ---- print ---------------------------------------------------------------------------------
    std::printf("padx42 benchmarks on %d cores, %s; Qt %s, Linux %s\n", cores, qPrintable(cpu),
                qVersion(), qPrintable(QSysInfo::kernelVersion()));
    std::printf("  %-46s %22s %16s  %s\n", "figure", "measured", "floor", "notes");

    section("1. Confirm to image at the page (from \"button OK\" written to the control socket)");
    row(QStringLiteral("to TavoSignBase64: median / p95 / max"), triple(image) + " ms",
        ms(floor.pngBase64.median),
        QStringLiteral("p95 x%1 the floor (goal <= x1.3), median x%2; %3 signings at %4 "
                       "reports/s")
            .arg(image.p95 / floor.pngBase64.median, 0, 'f', 2)
            .arg(image.median / floor.pngBase64.median, 0, 'f', 2)
            .arg(image.count)
            .arg(confirmRate));
    row(QStringLiteral("to TavoOK: median / p95 / max"), triple(ok) + " ms",
        ms(floor.pngBase64.median),
        QStringLiteral("median floor %1 ms, p95 floor %2 ms (goal <= floor + 5 ms)")
            .arg(QString::asprintf("%+.1f", ok.median - floor.pngBase64.median))
            .arg(QString::asprintf("%+.1f", ok.p95 - floor.pngBase64.median)));
    row(QStringLiteral("fresh connection each: to TavoSignBase64, median / p95 / max"),
        triple(fresh) + " ms", ms(briefFloor.pngBase64.median),
        QStringLiteral("median x%1, p95 x%2 the floor (goal <= x1.5, <= x2); to TavoOK median "
                       "%3 ms; %4 signings of the first %5 reports, %6 failed")
            .arg(fresh.median / briefFloor.pngBase64.median, 0, 'f', 2)
            .arg(fresh.p95 / briefFloor.pngBase64.median, 0, 'f', 2)
            .arg(freshOkStats.median, 0, 'f', 1)
            .arg(fresh.count)
            .arg(kBriefReports)
            .arg(freshFailed));
    row(QStringLiteral("control socket answers \"ok\": median"), ms(answer.median), QString(),
        QStringLiteral("the confirm report is in the virtual pad"));
    row(QStringLiteral("floor: PNG encode + toBase64, in process"), ms(floor.pngBase64.median),
        QString(), QStringLiteral("PNG %1 bytes").arg(floor.pngBytes));
    row(QStringLiteral("PNG + write sign.png + base64 + JSON, in process"),
        ms(floor.savePipeline.median), QString(),
        QStringLiteral("what the service computes; the reply is x%1 of it; reply %2 bytes")
            .arg(image.median / floor.savePipeline.median, 0, 'f', 2)
            .arg(replyBytes));
    row(QStringLiteral("images unlike this process's / no reply"),
        QStringLiteral("%1 / %2").arg(mismatched).arg(unanswered), QString(),
        QStringLiteral("of %1 signings; %2 of the %3 timed (whole signature); the rest its "
                       "first %4 reports")
            .arg(bench.signings)
            .arg(timedMismatched)
            .arg(timedSignings)
            .arg(kBriefReports));

    section("2. Pen report to stroke");
    for (const QJsonValue &v : micro) {
        const QJsonObject b = v.toObject();
        if (b.value("run_type").toString() == QLatin1String("aggregate"))
            continue;
        row(b.value("name").toString(),
            QStringLiteral("%1 %2")
                .arg(b.value("cpu_time").toDouble(), 0, 'f', 0)
                .arg(b.value("time_unit").toString()),
            QString(), b.value("label").toString());
    }
    if (micro.isEmpty())
        row(QStringLiteral("(microbenchmark not run)"), QString());
    for (const RateRow &r : rates)
        row(QStringLiteral("steady %1 reports/s").arg(r.rate),
            QStringLiteral("%1 of %2 identical").arg(r.identical).arg(r.passes), QString(),
            r.refused ? QStringLiteral("virtual pad's queue full in %1").arg(r.refused)
                      : QString());
    row(QStringLiteral("highest rate kept up with, no report lost"),
        QStringLiteral("%1 /s").arg(highestKept), QString(),
        QStringLiteral("%1 reports a pass, image against this process's").arg(full.samples.size()));

    section("3. CPU while waiting");
    const auto cpuRow = [](const QString &name, double used, double seconds,
                           const QString &goal = QString()) {
        row(name, QStringLiteral("%1 s").arg(used, 0, 'f', 2), QString(),
            QStringLiteral("%1 % of a core").arg(100 * used / seconds, 0, 'f', 2) + goal);
    };
    cpuRow(QStringLiteral("idle, %1 s").arg(cpuWindowSeconds), cpuIdle, cpuWindowSeconds);
    cpuRow(QStringLiteral("page connected, pad open, pen idle, %1 s").arg(cpuWindowSeconds),
           cpuOpen, cpuWindowSeconds, QStringLiteral(" (goal <= 0.3 %; clock ticks of 10 ms)"));
    cpuRow(QStringLiteral("200 reports/s stream, %1 s").arg(streamSeconds, 0, 'f', 1), cpuStream,
           streamSeconds);

    section("4. Memory (resident set)");
    const double growth = double(rssLast - rssFirst) / std::max(1, bench.signings - 1);
    const double growthLate = double(rssLast - rssTimed) / std::max(1, briefDone);
    row(QStringLiteral("idle"), QStringLiteral("%1 KiB").arg(rssIdle));
    row(QStringLiteral("after the first signing"), QStringLiteral("%1 KiB").arg(rssFirst));
    row(QStringLiteral("after %1 signings").arg(bench.signings),
        QStringLiteral("%1 KiB").arg(rssLast), QString(),
        QStringLiteral("%1 KiB a signing from the first; %2 over the last %3")
            .arg(growth, 0, 'f', 2)
            .arg(growthLate, 0, 'f', 2)
            .arg(briefDone));
    row(QStringLiteral("peak (VmHWM) after %1 signings").arg(bench.signings),
        QStringLiteral("%1 KiB").arg(peakSignings));
    row(QStringLiteral("peak after a page sent 512 MiB"), QStringLiteral("%1 KiB").arg(peakHostile),
        QString(),
        QStringLiteral("closed after %1 MiB sent; the bound is %2 MiB a message")
            .arg(hostileSentMiB)
            .arg(ChatServer::kMaxIncomingBytes >> 20));

    section("5. Start-up (process start to an accepted WebSocket connection)");
    row(QStringLiteral("median of %1 starts").arg(startup.count), ms(startup.median), QString(),
        QStringLiteral("min %1, max %2").arg(ms(startup.min), ms(startup.max)));
    section("6. Closing (a page holding the pad open and idle for 150 to 450 ms)");
    row(QStringLiteral("TavoCloseSocket to the close frame: median / p95 / max"),
        triple(closing) + " ms", QString(),
        QStringLiteral("goal p95 <= 60 ms; %1 closes").arg(closing.count));
    std::printf("\n(%.0f s of signing; %d plays refused by the virtual pad, %d of its bus not "
                "empty within 10 s; brief signings: confirm to image %.1f ms, whole signing "
                "%.1f ms, medians; machine load, 1-minute average, %.1f at the start and %.1f at "
                "the end)\n",
                signingSeconds, signingRefused, bench.syncFailures, briefConfirm.median,
                briefSigning.median, loadStart, loadAverage());

    // ---- JSON ----------------------------------------------------------------------------------
    json.insert(
        "confirm_to_image",
        QJsonObject{
            {"from", "\"button OK\" written to the control socket"},
            {"to", "whole TavoSignBase64 message received by the page"},
            {"rate", confirmRate},
            {"image_ms", toJson(image)},
            {"ok_ms", toJson(ok)},
            {"control_answer_ms", toJson(answer)},
            {"reply_bytes", replyBytes},
            {"mismatched", mismatched},
            {"timed_mismatched", timedMismatched},
            {"unanswered", unanswered},
            {"floor_png_base64_ms", toJson(floor.pngBase64)},
            {"fresh_connection_ms", toJson(fresh)},
            {"fresh_connection_floor_ms", toJson(briefFloor.pngBase64)},
            {"fresh_connection_ratio_to_floor", fresh.median / briefFloor.pngBase64.median},
            {"fresh_connection_p95_ratio_to_floor", fresh.p95 / briefFloor.pngBase64.median},
            {"in_process_encode_write_json_ms", toJson(floor.savePipeline)},
            {"png_bytes", floor.pngBytes},
            {"brief_image_ms", toJson(briefConfirm)},
            {"brief_signing_ms", toJson(briefSigning)},
            {"play_refused", signingRefused},
            {"ratio_to_floor", image.median / floor.pngBase64.median},
            {"p95_ratio_to_floor", image.p95 / floor.pngBase64.median}});
    json.insert("close_frame_ms", toJson(closing));
    json.insert("pen_report", QJsonObject{{"microbenchmark", micro},
                                          {"rates", rateRows},
                                          {"highest_rate_no_loss", highestKept}});
    json.insert("cpu_seconds", QJsonObject{{"window_s", cpuWindowSeconds},
                                           {"idle", cpuIdle},
                                           {"pad_open", cpuOpen},
                                           {"stream_200", cpuStream},
                                           {"stream_s", streamSeconds}});
    json.insert("rss_kib", QJsonObject{{"idle", rssIdle},
                                       {"after_first", rssFirst},
                                       {"after_timed", rssTimed},
                                       {"after_last", rssLast},
                                       {"peak_after_last", peakSignings},
                                       {"peak_after_512_mib_message", peakHostile},
                                       {"hostile_mib_sent", hostileSentMiB},
                                       {"signings", bench.signings},
                                       {"growth_per_signing", growth},
                                       {"growth_per_brief_signing", growthLate}});
    json.insert("startup_ms", toJson(startup));
    if (!jsonPath.isEmpty()) {
        QFile out(jsonPath);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(QJsonDocument(json).toJson());
    }
    return 0;
}
