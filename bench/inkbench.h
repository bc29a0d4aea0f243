#pragma once

// The page, the control socket and the service of bench_ink: a page that opened /v2 on the real
// service beneath the virtual pad, and the times at which its messages come.

#include "bench/benchsupport.h"
#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTimer>

#include <functional>
#include <map>
#include <vector>

namespace inkbench {

const quint16 kPort = 12349;

using namespace bench;

QString typeOf(const QString &text)
{
    const int start = text.indexOf(QLatin1String("\"typeName\":\"")) + 12;
    return text.mid(start, text.indexOf(QLatin1Char('"'), start) - start);
}

// The raw x of every point of a PadxInk or PadxSignData, in order.
std::vector<int> xsOf(const QString &text)
{
    std::vector<int> xs;
    const QJsonArray points =
        QJsonDocument::fromJson(text.toUtf8()).object().value(QLatin1String("points")).toArray();
    xs.reserve(size_t(points.size()));
    for (const QJsonValue &p : points)
        xs.push_back(p.toArray().at(0).toInt());
    return xs;
}

class InkBench : public QObject
{
public:
    bool start()
    {
        if (!service.start())
            return false;
        g_servicePid = service.process.processId();
        control.connectToServer(service.socketPath());
        if (!control.waitForConnected(5000))
            return false;
        connect(&control, &QLocalSocket::readyRead, this, [this] {
            while (control.canReadLine()) {
                control.readLine();
                ++answers;
            }
            check();
        });
        connect(&page.socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { onMessage(text); });
        if (!page.open(kPort, QStringLiteral("/v2")))
            return false;
        page.send(QStringLiteral("TavoStartSign"));
        QTest::qWait(300);
        return hello;
    }

    void command(const QString &line)
    {
        control.write(line.toUtf8() + '\n');
        control.flush();
    }

    // Runs the event loop until the predicate holds, checked at each message and answer (so the
    // time a message arrives is taken as it arrives, not at a polling interval); false after
    // timeoutMs.
    bool waitUntil(const std::function<bool()> &predicate, int timeoutMs)
    {
        if (predicate())
            return true;
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        waiting = &loop;
        until = predicate;
        loop.exec();
        waiting = nullptr;
        until = nullptr;
        return predicate();
    }

    // A command answered; false after timeoutMs.
    bool commandAndWait(const QString &line, int timeoutMs)
    {
        const int before = answers;
        command(line);
        return waitUntil([&] { return answers > before; }, timeoutMs);
    }

    // Writes "pen X Y P" and waits for the ink with that x; ms, or -1.
    double penToInk(int x)
    {
        pendingX = x;
        inkAt = -1;
        clock.start();
        command(QStringLiteral("pen %1 3000 500").arg(x));
        waitUntil([&] { return inkAt >= 0; }, 2000);
        pendingX = -1;
        return inkAt;
    }

    // Sends the smallest message the service answers at once and waits for the answer; ms.
    double roundTrip()
    {
        errorAt = -1;
        clock.start();
        page.send(QStringLiteral(R"({"typeName":"Padx"})"));
        waitUntil([&] { return errorAt >= 0; }, 2000);
        return errorAt;
    }

    Service service;
    QLocalSocket control;
    WsClient page;
    int answers = 0;
    bool hello = false;
    int inkMessages = 0;
    qint64 inkPoints = 0;
    QString signData;
    // The times, since `clock` started, at which each x arrived as ink (for the stream).
    std::map<int, double> arrivals;
    bool recordArrivals = false;
    QElapsedTimer clock;

private:
    void onMessage(const QString &text)
    {
        const double at = double(clock.nsecsElapsed()) / 1e6;
        const QString type = typeOf(text);
        if (type == QLatin1String("PadxHello")) {
            hello = true;
        } else if (type == QLatin1String("PadxInk")) {
            ++inkMessages;
            const std::vector<int> xs = xsOf(text);
            inkPoints += qint64(xs.size());
            for (int x : xs) {
                if (x == pendingX)
                    inkAt = at;
                if (recordArrivals)
                    arrivals.emplace(x, at);
            }
        } else if (type == QLatin1String("PadxError")) {
            errorAt = at;
        } else if (type == QLatin1String("PadxSignData")) {
            signData = text;
        }
        check();
    }

    void check()
    {
        if (waiting && until && until())
            waiting->quit();
    }

    QEventLoop *waiting = nullptr;
    std::function<bool()> until;

    int pendingX = -1;
    double inkAt = -1, errorAt = -1;
};

// Each stroke of ten reports 5 ms apart comes right after a message of the page that the service
// answered, as a signing's first stroke comes after the page's TavoStartSign: the page's kernel
// then acknowledges late, and a write held back for an acknowledgement shows in the stroke's
// first reports. The first report's time to its ink goes to first, the others' to rest.
inline void strokeStarts(InkBench &bench, int strokes, std::vector<double> &first,
                         std::vector<double> &rest)
{
    for (int stroke = 0; stroke < strokes; ++stroke) {
        bench.roundTrip();
        bench.arrivals.clear();
        bench.recordArrivals = true;
        std::vector<double> sentAt;
        bench.clock.start();
        const int base = 5000 + stroke * 10;
        for (int i = 0; i < 10; ++i) {
            while (double(bench.clock.nsecsElapsed()) / 1e6 < 5.0 * i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            sentAt.push_back(double(bench.clock.nsecsElapsed()) / 1e6);
            bench.command(QStringLiteral("pen %1 3000 500").arg(base + i));
        }
        bench.waitUntil([&] { return bench.arrivals.size() >= 10; }, 2000);
        bench.recordArrivals = false;
        for (int i = 0; i < 10; ++i) {
            const auto it = bench.arrivals.find(base + i);
            if (it != bench.arrivals.end())
                (i == 0 ? first : rest).push_back(it->second - sentAt[size_t(i)]);
        }
        QTest::qWait(60); // the pen is lifted
    }
}

} // namespace inkbench
