// The cost of one pen report on the reader thread: decode, map, draw one antialiased segment.

#include "capture/signaturecanvas.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

void fill(unsigned char *report, uint16_t x, uint16_t y, uint16_t pressure)
{
    report[0] = 0x02;
    report[2] = uint8_t(x);
    report[3] = uint8_t(x >> 8);
    report[4] = uint8_t(y);
    report[5] = uint8_t(y >> 8);
    report[6] = uint8_t(pressure);
    report[7] = uint8_t(pressure >> 8);
}

// Short segments as a pen makes them at 200 reports per second, across the pad.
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

} // namespace

BENCHMARK(penReport)->Arg(171)->Arg(1024);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
