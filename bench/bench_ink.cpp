// Protocol 2's live ink on the real service, beneath the virtual pad, with a page on loopback
// that opened /v2:
//   pen report to its ink at the page (from "pen X Y P" written to the virtual pad's control
//   socket to the PadxInk that holds it), one report at a time and in a steady 200/s stream,
//   against the floor of the smallest message through the same WebSocket (a page's message the
//   service answers at once, there and back);
//   the same one report at a time while a second page floods the service with 20,000 tiny
//   messages on a 7,000-character URL, and what that wrote to the log; while another program
//   floods the port with connections (and how long a new page takes to connect meanwhile); and
//   while a refused page sends 1.8 MB messages in frames that end inside characters;
//   the first report of a stroke that comes right after a message of the page, against the
//   stroke's other reports;
//   ink messages a second and points a message while the recorded signature plays at 200, 1000
//   and 5000 reports a second;
//   resident memory over one long signing at the pad's 200 reports a second, and its
//   PadxSignData at the end.
// Prints its rows (section 7 of scripts/bench) and writes them as JSON. Numbers only; it fails
// only when the service cannot be driven at all.
//
//   bench_ink [--json PATH] [--minutes N] [--deadline SECONDS]

#include "bench/floods.h"
#include "bench/inkbench.h"
#include "tests/common/pageflood.h"
#include "tests/common/strokes.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTextStream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

using namespace inkbench;

QString writeStream(const QString &path, const QList<strokes::Sample> &samples, int reports)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return QString();
    QTextStream out(&file);
    for (int i = 0; i < reports; ++i) {
        const strokes::Sample &s = samples[i % samples.size()];
        out << s.x << ' ' << s.y << ' ' << s.pressure << '\n';
    }
    return path;
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString jsonPath = arg(args, QStringLiteral("--json"), QString());
    const double minutes = arg(args, QStringLiteral("--minutes"), "10").toDouble();
    const int deadline = arg(args, QStringLiteral("--deadline"), "780").toInt();
    g_run.start();
    startWatchdog("bench_ink", deadline);

    const QList<strokes::Sample> signature = strokes::load(QStringLiteral(PADX42_STROKES));
    if (signature.isEmpty()) {
        std::fprintf(stderr, "no strokes in %s\n", PADX42_STROKES);
        return 1;
    }
    QTemporaryDir scratch;
    InkBench bench;
    if (!bench.start()) {
        std::fprintf(stderr, "the service could not be driven:\n%s\n",
                     qPrintable(bench.service.log().right(2000)));
        return 1;
    }
    const qint64 pid = bench.service.process.processId();
    const double loadStart = loadAverage();

    progress("ink: floor and single reports");
    // One report at a time, each after a pause (the ink of a pause's first report goes at once);
    // then the floor on its own. (Interleaved, each ink message would follow the service's answer
    // to the page and wait on TCP's delayed acknowledgement, some 20 to 30 ms: a pattern of this
    // bench, not of a signing, where the page is silent while the ink flows.)
    std::vector<double> single, floorTimes;
    for (int i = 0; i < 300; ++i) {
        const double t = bench.penToInk(1000 + i);
        if (t >= 0)
            single.push_back(t);
        QTest::qWait(20);
    }
    for (int i = 0; i < 300; ++i) {
        const double f = bench.roundTrip();
        if (f >= 0)
            floorTimes.push_back(f);
        QTest::qWait(20);
    }
    const Stats singleStats = stats(single), floorStats = stats(floorTimes);

    progress("ink: single reports while another page floods");
    // A second page sends 20,000 one-byte messages on a 7,000-character URL in some 2 s; the
    // active page's ink meanwhile, one report at a time as above, and what the log grew by.
    std::vector<double> flooded;
    qint64 floodLogBytes = 0;
    {
        const qint64 logBefore = bench.service.log().toUtf8().size();
        PageFlood flood(20000);
        for (int i = 0; i < 300 && !flood.done; ++i) {
            const double t = bench.penToInk(3000 + i);
            if (t >= 0)
                flooded.push_back(t);
            QTest::qWait(10);
        }
        bench.waitUntil([&] { return bool(flood.done); }, 30000);
        bench.waitUntil([&] { return false; }, 1000); // the rest of it read
        floodLogBytes = bench.service.log().toUtf8().size() - logBefore;
    }
    const Stats floodStats = stats(flooded);

    progress("ink: the first reports of a stroke, right after the page spoke");
    std::vector<double> firstOfStroke, restOfStroke;
    strokeStarts(bench, 40, firstOfStroke, restOfStroke);
    const Stats firstStats = stats(firstOfStroke), restStats = stats(restOfStroke);

    progress("ink: single reports while another program floods connects");
    // Connections opened and closed at once on two threads; meanwhile the active page's ink, one
    // report at a time, and how long a new page takes to connect (as against before the flood).
    auto connectTimes = [&bench](int pages, int &failed, qint64 budgetMs) {
        std::vector<double> times;
        QElapsedTimer spent;
        spent.start();
        for (int i = 0; i < pages && spent.elapsed() < budgetMs; ++i) {
            WsClient other;
            QElapsedTimer timer;
            timer.start();
            if (other.open(kPort, QStringLiteral("/v2")))
                times.push_back(double(timer.nsecsElapsed()) / 1e6);
            else
                ++failed;
            other.socket.abort();
            bench.waitUntil([] { return false; }, 20);
        }
        return times;
    };
    int unloadedConnectFailed = 0, floodedConnectFailed = 0;
    const Stats unloadedConnect = stats(connectTimes(25, unloadedConnectFailed, 30000));
    std::vector<double> connectFlooded;
    Stats floodedConnect;
    long floodConnects = 0;
    int connectFloodLost = 0;
    double connectFloodSeconds = 0;
    // The service's resident memory before the flood and the most while it lasts.
    const qint64 rssBeforeConnectFlood = residentKiB(pid);
    qint64 rssConnectFlood = rssBeforeConnectFlood;
    {
        QElapsedTimer timer;
        timer.start();
        floods::ConnectFlood flood(kPort, 2);
        // Bounded in time as well: a service that cannot keep up answers late or not at all (a
        // report without ink within 2 s counts as lost).
        for (int i = 0; i < 200 && timer.elapsed() < 15000; ++i) {
            const double t = bench.penToInk(6000 + i);
            if (t >= 0)
                connectFlooded.push_back(t);
            else
                ++connectFloodLost;
            rssConnectFlood = std::max(rssConnectFlood, residentKiB(pid));
            QTest::qWait(10);
        }
        floodedConnect = stats(connectTimes(25, floodedConnectFailed, 20000));
        rssConnectFlood = std::max(rssConnectFlood, residentKiB(pid));
        floodConnects = flood.connects;
        connectFloodSeconds = timer.elapsed() / 1000.0;
    }
    const Stats connectFloodStats = stats(connectFlooded);
    // The service may still be taking what the flood left in its listen queue: the next phase
    // starts once it answers the page again.
    for (int i = 0; i < 60 && bench.roundTrip() < 0; ++i) {
    }

    progress("ink: single reports while a refused page sends big messages split in characters");
    std::vector<double> splitFlooded;
    int splitMessages = 0;
    {
        floods::SplitCharacterFlood flood(kPort, 1800000);
        QTest::qWait(200);
        for (int i = 0; i < 200; ++i) {
            const double t = bench.penToInk(7000 + i);
            if (t >= 0)
                splitFlooded.push_back(t);
            QTest::qWait(10);
        }
        splitMessages = flood.messages;
    }
    const Stats splitFloodStats = stats(splitFlooded);

    progress("ink: steady stream of single commands");
    // A report every 5 ms as separate commands, so that each one's send time is known; the ink
    // is batched as in a real signing.
    std::vector<double> streamed;
    {
        bench.arrivals.clear();
        bench.recordArrivals = true;
        std::vector<double> sentAt;
        bench.clock.start();
        const int kStream = 1000;
        for (int i = 0; i < kStream; ++i) {
            const double target = 5.0 * i;
            while (double(bench.clock.nsecsElapsed()) / 1e6 < target)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            sentAt.push_back(double(bench.clock.nsecsElapsed()) / 1e6);
            bench.command(QStringLiteral("pen %1 3000 500").arg(2000 + i));
        }
        bench.waitUntil([&] { return bench.arrivals.size() >= size_t(kStream); }, 5000);
        bench.recordArrivals = false;
        for (int i = 0; i < kStream; ++i) {
            const auto it = bench.arrivals.find(2000 + i);
            if (it != bench.arrivals.end())
                streamed.push_back(it->second - sentAt[size_t(i)]);
        }
    }
    const Stats streamStats = stats(streamed);

    progress("ink: ink messages a second");
    struct RateRow
    {
        int rate;
        double messagesPerSecond, pointsPerMessage;
        int points;
    };
    std::vector<RateRow> rateRows;
    for (const int rate : {200, 1000, 5000}) {
        const int reports = rate * 4; // four seconds of it
        const QString path =
            writeStream(scratch.filePath(QStringLiteral("rate.txt")), signature, reports);
        const int messagesBefore = bench.inkMessages;
        const qint64 pointsBefore = bench.inkPoints;
        QElapsedTimer timer;
        timer.start();
        bench.commandAndWait(QStringLiteral("play %1 %2").arg(path).arg(rate), 30000);
        QTest::qWait(50);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        const int messages = bench.inkMessages - messagesBefore;
        const int points = int(bench.inkPoints - pointsBefore);
        rateRows.push_back(
            {rate, messages / seconds, messages ? double(points) / messages : 0, points});
    }

    progress("ink: long signing");
    // One signing as long as the run allows: the recorded signature over and over at 200 a
    // second, resident memory sampled as it goes, then confirm.
    bench.page.send(QStringLiteral("TavoStartSign"));
    QTest::qWait(200);
    const int longReports = int(minutes * 60 * 200);
    const QString longPath =
        writeStream(scratch.filePath(QStringLiteral("long.txt")), signature, longReports);
    const qint64 rssStart = residentKiB(pid);
    std::vector<std::pair<double, qint64>> rss;
    {
        const int before = bench.answers;
        bench.command(QStringLiteral("play %1 200").arg(longPath));
        QElapsedTimer timer;
        timer.start();
        const qint64 limitMs = qint64(minutes * 60 * 1000) + 30000;
        while (bench.answers == before && timer.elapsed() < limitMs) {
            bench.waitUntil([&] { return bench.answers != before; }, 5000);
            rss.emplace_back(timer.elapsed() / 1000.0, residentKiB(pid));
        }
    }
    const int messagesBeforeConfirm = bench.inkMessages;
    bench.signData.clear();
    bench.commandAndWait(QStringLiteral("button OK"), 5000);
    bench.waitUntil([&] { return !bench.signData.isEmpty(); }, 20000);
    const qint64 rssEnd = residentKiB(pid);
    const size_t dataPoints = xsOf(bench.signData).size();
    const qint64 dataBytes = bench.signData.toUtf8().size();
    qint64 rssMax = rssStart;
    for (const auto &s : rss)
        rssMax = std::max(rssMax, s.second);
    Q_UNUSED(messagesBeforeConfirm);

    progress("ink: done");
    const double loadEnd = loadAverage();
    bench.page.send(QStringLiteral("TavoCloseSocket"));
    QTest::qWait(200);
    bench.service.stop();
    g_servicePid = 0;

    std::printf("\n7. Protocol 2: live ink at a page that opened /v2\n");
    row(QStringLiteral("machine load (1-minute average): start / end"),
        QStringLiteral("%1 / %2").arg(loadStart, 0, 'f', 1).arg(loadEnd, 0, 'f', 1), QString(),
        QStringLiteral("%1 cores; every figure below is against its floor of the same run")
            .arg(sysconf(_SC_NPROCESSORS_ONLN)));
    row(QStringLiteral("pen report to its ink, one at a time: median / p95 / max"),
        triple(singleStats) + " ms", QStringLiteral("%1 ms").arg(floorStats.p95, 0, 'f', 2),
        QStringLiteral("p95 floor %1 ms (goal <= floor + 10 ms); %2 reports")
            .arg(QString::asprintf("%+.2f", singleStats.p95 - floorStats.p95))
            .arg(singleStats.count));
    row(QStringLiteral("pen report to its ink, 200/s stream: median / p95 / max"),
        triple(streamStats) + " ms", QStringLiteral("%1 ms").arg(floorStats.p95, 0, 'f', 2),
        QStringLiteral("p95 floor %1 ms (goal <= floor + 10 ms); %2 reports, batched")
            .arg(QString::asprintf("%+.2f", streamStats.p95 - floorStats.p95))
            .arg(streamStats.count));
    row(QStringLiteral("pen report to its ink, another page flooding: median / p95 / max"),
        triple(floodStats) + " ms", QStringLiteral("%1 ms").arg(floorStats.p95, 0, 'f', 2),
        QStringLiteral("p95 floor %1 ms (goal <= floor + 10 ms); %2 reports; 20000 messages on "
                       "a 7000-character URL wrote %3 bytes of log")
            .arg(QString::asprintf("%+.2f", floodStats.p95 - floorStats.p95))
            .arg(floodStats.count)
            .arg(floodLogBytes));
    row(QStringLiteral("first report of a stroke to its ink: median / p95 / max"),
        triple(firstStats) + " ms", QStringLiteral("%1 ms").arg(restStats.p95, 0, 'f', 2),
        QStringLiteral("against the stroke's other reports (the floor column, p95): p95 %1 ms "
                       "(goal: within 5 ms); %2 strokes right after the page's message")
            .arg(QString::asprintf("%+.2f", firstStats.p95 - restStats.p95))
            .arg(firstStats.count));
    row(QStringLiteral("the stroke's other reports to their ink: median / p95 / max"),
        triple(restStats) + " ms", QString(),
        QStringLiteral("%1 reports, 5 ms apart").arg(restStats.count));
    row(QStringLiteral("pen report to its ink, a connect flood: median / p95 / max"),
        triple(connectFloodStats) + " ms", QStringLiteral("%1 ms").arg(singleStats.p95, 0, 'f', 2),
        QStringLiteral("p95 against the unloaded one (floor column) %1 ms (goal: within 10 ms); "
                       "%2 reports without ink within 2 s; %3 connects in %4 s on 2 threads")
            .arg(QString::asprintf("%+.2f", connectFloodStats.p95 - singleStats.p95))
            .arg(connectFloodLost)
            .arg(floodConnects)
            .arg(connectFloodSeconds, 0, 'f', 1));
    row(QStringLiteral("resident memory, the connect flood: before / most"),
        QStringLiteral("%1 / %2 KiB").arg(rssBeforeConnectFlood).arg(rssConnectFlood), QString(),
        QStringLiteral("x%1 (goal: bounded, whatever the flood's length)")
            .arg(rssBeforeConnectFlood > 0 ? double(rssConnectFlood) / rssBeforeConnectFlood : 0, 0,
                 'f', 2));
    row(QStringLiteral("a new page connects, during the connect flood: median / p95 / max"),
        triple(floodedConnect) + " ms", QStringLiteral("%1 ms").arg(unloadedConnect.p95, 0, 'f', 2),
        QStringLiteral("unloaded: %1 (floor column: its p95); %2 and %3 of 25 did not connect "
                       "within 5 s")
            .arg(triple(unloadedConnect))
            .arg(floodedConnectFailed)
            .arg(unloadedConnectFailed));
    row(QStringLiteral("pen report to its ink, 1.8 MB split messages: median / p95 / max"),
        triple(splitFloodStats) + " ms", QStringLiteral("%1 ms").arg(singleStats.p95, 0, 'f', 2),
        QStringLiteral("p95 against the unloaded one %1 ms (goal: within 10 ms); a refused page "
                       "sent %2 whole messages meanwhile")
            .arg(QString::asprintf("%+.2f", splitFloodStats.p95 - singleStats.p95))
            .arg(splitMessages));
    row(QStringLiteral("floor: a short message there and back: median / p95"),
        QStringLiteral("%1 / %2 ms")
            .arg(floorStats.median, 0, 'f', 2)
            .arg(floorStats.p95, 0, 'f', 2),
        QString(), QStringLiteral("page -> service -> page, answered at once, same WebSocket"));
    for (const RateRow &r : rateRows)
        row(QStringLiteral("ink messages a second at %1 reports/s").arg(r.rate),
            QStringLiteral("%1 /s").arg(r.messagesPerSecond, 0, 'f', 1), QString(),
            QStringLiteral("%1 points a message (goal <= about 125 /s); %2 points")
                .arg(r.pointsPerMessage, 0, 'f', 1)
                .arg(r.points));
    row(QStringLiteral("resident memory, %1 min signing: start / max / end")
            .arg(minutes, 0, 'f', minutes < 1 ? 1 : 0),
        QStringLiteral("%1 / %2 / %3 KiB").arg(rssStart).arg(rssMax).arg(rssEnd), QString(),
        QStringLiteral("%1 reports; PadxSignData %2 points, %3 bytes")
            .arg(longReports)
            .arg(dataPoints)
            .arg(dataBytes));

    if (!jsonPath.isEmpty()) {
        QJsonArray rates, samples;
        for (const RateRow &r : rateRows)
            rates.append(QJsonObject{{"rate", r.rate},
                                     {"messages_per_second", r.messagesPerSecond},
                                     {"points_per_message", r.pointsPerMessage},
                                     {"points", r.points}});
        for (const auto &s : rss)
            samples.append(QJsonArray{s.first, s.second});
        const QJsonObject json{
            {"pen_to_ink_single_ms", toJson(singleStats)},
            {"pen_to_ink_stream_ms", toJson(streamStats)},
            {"pen_to_ink_flooded_ms", toJson(floodStats)},
            {"flood_log_bytes", floodLogBytes},
            {"first_of_stroke_ms", toJson(firstStats)},
            {"rest_of_stroke_ms", toJson(restStats)},
            {"pen_to_ink_connect_flood_ms", toJson(connectFloodStats)},
            {"connect_flood_connects", qint64(floodConnects)},
            {"connect_flood_rss_kib_before", rssBeforeConnectFlood},
            {"connect_flood_rss_kib_most", rssConnectFlood},
            {"load_average_start", loadStart},
            {"load_average_end", loadEnd},
            {"connect_flood_reports_without_ink", connectFloodLost},
            {"page_connect_unloaded_ms", toJson(unloadedConnect)},
            {"page_connect_flooded_ms", toJson(floodedConnect)},
            {"page_connect_flooded_failed", floodedConnectFailed},
            {"pen_to_ink_split_flood_ms", toJson(splitFloodStats)},
            {"split_flood_messages", splitMessages},
            {"floor_round_trip_ms", toJson(floorStats)},
            {"ink_rates", rates},
            {"long_signing", QJsonObject{{"minutes", minutes},
                                         {"reports", longReports},
                                         {"rss_kib_start", rssStart},
                                         {"rss_kib_max", rssMax},
                                         {"rss_kib_end", rssEnd},
                                         {"rss_kib_samples", samples},
                                         {"sign_data_points", qint64(dataPoints)},
                                         {"sign_data_bytes", dataBytes}}}};
        QFile out(jsonPath);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(QJsonDocument(json).toJson());
    }
    return 0;
}
