// What reading a page's frames through the tap costs, on Qt 5 and Qt 6 (web/framemendtap.h): the
// mender over a message at the service's bound (2 MiB, in the 512 KiB frames Qt's own client
// sends, read in 64 KiB pieces as a loopback socket gives them), and putting its output back in
// front of a socket's read buffer a byte at a time, as the tap does.

#include "tests/common/maskedframe.h"
#include "web/framemender.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <memory>

namespace {
constexpr int kMessage = 2 * 1024 * 1024 - 16;
constexpr int kFrame = 512 * 1024;
constexpr int kRead = 64 * 1024;

// The client's bytes: a message of kMessage bytes of fill in frames of kFrame bytes.
QByteArray clientBytes(const QByteArray &fill)
{
    QByteArray text;
    while (text.size() + fill.size() <= kMessage)
        text += fill;
    QByteArray out;
    for (int at = 0; at < text.size(); at += kFrame) {
        const bool first = at == 0;
        const bool last = at + kFrame >= text.size();
        out += maskedframe::frame(quint8((last ? maskedframe::kFin : 0) |
                                         (first ? maskedframe::Text : maskedframe::Continuation)),
                                  text.mid(at, kFrame));
    }
    return out;
}

void mend(benchmark::State &state, const QByteArray &fill)
{
    const QByteArray input = clientBytes(fill);
    std::vector<QByteArray> reads;
    for (int at = 0; at < input.size(); at += kRead)
        reads.push_back(input.mid(at, kRead));
    for (auto _ : state) {
        FrameMender mender(2 * 1024 * 1024);
        qsizetype given = 0;
        for (const QByteArray &piece : reads)
            given += mender.feed(piece).size();
        benchmark::DoNotOptimize(given);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * input.size());
}

// 签, 3 bytes: every frame but the last ends inside a character (512 KiB = 3 x 174762 + 2).
void mendThreeByte(benchmark::State &state)
{
    mend(state, QByteArray("\xe7\xad\xbe"));
}
void mendAscii(benchmark::State &state)
{
    mend(state, QByteArray("x"));
}

// The tap's ungetChar of 2 MiB, last byte first, then Qt's read of it.
void ungetTwoMiB(benchmark::State &state)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("no loopback port");
        return;
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!client.waitForConnected(3000) || !server.waitForNewConnection(3000)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    const QByteArray bytes(kMessage, 'x');
    for (auto _ : state) {
        const char *data = bytes.constData();
        for (qsizetype i = bytes.size(); i-- > 0;)
            accepted->ungetChar(data[i]);
        benchmark::DoNotOptimize(accepted->readAll());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
} // namespace

BENCHMARK(mendThreeByte)->Unit(benchmark::kMillisecond);
BENCHMARK(mendAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(ungetTwoMiB)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
