// The cost of one pen report on the reader thread: decode, map, draw one antialiased segment.

#include "capture/capturesession.h"
#include "capture/inkfeed.h"
#include "capture/signaturecanvas.h"
#include "pad/padreports.h"
#include "tests/common/strokes.h"

#include "capture/penmapping.h"

#include <QFile>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

void fill(unsigned char *report, uint16_t x, uint16_t y, uint16_t pressure)
{
    encodePenSample(report, PenSample{x, y, pressure});
}

// Synthetic segments of about 3 pixels, stepping across the pad and wrapping round.
void penReport(benchmark::State &state)
{
    const auto pressure = uint16_t(state.range(0));
    SignatureCanvas canvas;
    unsigned char report[256] = {};
    uint32_t step = 0;
    for (auto _ : state) {
        const uint16_t x = uint16_t(1000 + (step * 37) % 8000);
        const uint16_t y = uint16_t(500 + (step * 23) % 5000);
        fill(report, x, y, pressure);
        benchmark::DoNotOptimize(canvas.handlePenData(report));
        ++step;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("width " + std::to_string(6 * pressure / 1024));
}

using strokes::Sample;

// The recorded signature that the service benchmark plays through the virtual pad.
const std::vector<Sample> &signature()
{
    static const std::vector<Sample> samples = [] {
        const QList<Sample> read = strokes::load(QStringLiteral(PADX42_STROKES));
        return std::vector<Sample>(read.begin(), read.end());
    }();
    return samples;
}

// Mean length in canvas pixels of the segments the signature draws.
double meanSegment(const std::vector<Sample> &samples)
{
    double length = 0;
    int segments = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i].pressure == 0)
            continue;
        const double dx = mapX(samples[i].x) - mapX(samples[i - 1].x);
        const double dy = mapY(samples[i].y) - mapY(samples[i - 1].y);
        length += std::sqrt(dx * dx + dy * dy);
        ++segments;
    }
    return segments ? length / segments : 0;
}

// The recorded signature's reports in their order, so every segment has the length and direction
// a pen gives it. range(0): the pressure of every report (pen-ups stay up); 0 keeps the recorded
// pressures, whose widths vary along the strokes.
void penReportSignature(benchmark::State &state)
{
    const std::vector<Sample> &samples = signature();
    if (samples.empty()) {
        state.SkipWithError("no recorded signature");
        return;
    }
    const auto pressure = uint16_t(state.range(0));
    SignatureCanvas canvas;
    unsigned char report[256] = {};
    size_t i = 0;
    for (auto _ : state) {
        const Sample &s = samples[i];
        fill(report, s.x, s.y, pressure == 0 || s.pressure == 0 ? s.pressure : pressure);
        benchmark::DoNotOptimize(canvas.handlePenData(report));
        if (++i == samples.size()) {
            i = 0;
            canvas.clear(); // one signature at a time, as between two confirms
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["segment_px"] = meanSegment(samples);
    state.SetLabel(pressure ? "recorded signature, width " + std::to_string(6 * pressure / 1024)
                            : std::string("recorded signature, recorded pressures"));
}

// The reader's whole handling of a report while a protocol-2 page is active: the button search,
// the entry pushed to the ink feed with its time stamp, and the segment drawn; meanwhile another
// thread drains the feed as the main thread does (arming its wake-up, waiting on the eventfd), so
// the reader pays for the wake-ups it makes (at most one every 8 ms, as with a page).
void penReportInk(benchmark::State &state)
{
    const std::vector<Sample> &samples = signature();
    if (samples.empty()) {
        state.SkipWithError("no recorded signature");
        return;
    }
    const auto pressure = uint16_t(state.range(0));
    InkFeed feed;
    PadRequests requests;
    CaptureSession session(requests, {[](PadEvent, uint32_t, const QByteArray &) {},
                                      [](SignatureCanvas &) { return QByteArray(); },
                                      [](uint32_t) {},
                                      &feed,
                                      {},
                                      {}});
    requests.feed.store(1);
    requests.signing.store(1);
    requests.restart.store(1);
    session.serveRequests();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> drained{0};
    std::thread consumer([&] {
        InkEntry e;
        while (!stop.load()) {
            while (feed.pop(e))
                drained.fetch_add(1, std::memory_order_relaxed);
            feed.arm();
            if (!feed.empty())
                continue;
            pollfd p{feed.wakeFd(), POLLIN, 0};
            if (::poll(&p, 1, 20) == 1)
                feed.takeWake();
            // As the page's pump: after a wake-up, the next batch no sooner than 8 ms later.
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    });
    size_t i = 0;
    for (auto _ : state) {
        const Sample &s = samples[i];
        encodePenSample(session.buffer(),
                        PenSample{s.x, s.y, s.pressure == 0 ? uint16_t(0) : pressure});
        session.handleRead(10);
        if (++i == samples.size())
            i = 0;
    }
    stop.store(true);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
    state.counters["lost"] = double(feed.lost());
    state.SetLabel("recorded signature, width " + std::to_string(6 * pressure / 1024) +
                   ", ink feed on, drained by another thread");
}

} // namespace

BENCHMARK(penReport)->Arg(171)->Arg(1024);
BENCHMARK(penReportInk)->Arg(1024);
BENCHMARK(penReportSignature)->Arg(171)->Arg(1024)->Arg(0);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
