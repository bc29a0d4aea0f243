// The signature's PNG, three ways, on the same two canvases (the recorded signature, and a dense
// one: the recorded signature drawn eight times, shifted): the toolkit's writer at its default
// (libpng, all five filters tried on every row, zlib level 6), libpng itself at zlib level 3 with
// filter none, and the service's own PngWriter (libdeflate level 6, filter none). Each kept
// between images as the reader keeps its writer. Every output is decoded and compared with the
// canvas; the size of each is a counter.

#include "capture/pngwriter.h"
#include "capture/signaturecanvas.h"
#include "pad/padreports.h"
#include "tests/common/strokes.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>

namespace {

QImage canvasOf(int copies)
{
    const QList<strokes::Sample> samples = strokes::load(QStringLiteral(PADX42_STROKES));
    SignatureCanvas canvas;
    unsigned char report[10] = {};
    for (int copy = 0; copy < copies; ++copy) {
        canvas.forgetPoint();
        for (const strokes::Sample &s : samples) {
            const int dx = (copy % 4) * 600 - 900, dy = (copy / 4) * 900 - 450;
            encodePenSample(report, PenSample{uint16_t(qBound(0, s.x + dx, 10205)),
                                              uint16_t(qBound(0, s.y + dy, 6339)), s.pressure});
            canvas.handlePenData(report);
        }
    }
    canvas.end();
    return canvas.image(); // premultiplied, as the reader holds it
}

const QImage &image(int which)
{
    static const QImage recorded = canvasOf(1);
    static const QImage dense = canvasOf(8);
    return which == 0 ? recorded : dense;
}

QByteArray qtDefault(const QImage &canvas)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    canvas.save(&buffer, "PNG", -1);
    return png;
}

// libpng with its level and filter set; the straight RGBA rows from the toolkit's conversion.
QByteArray libpngFast(const QImage &canvas)
{
    const QImage straight = canvas.convertToFormat(QImage::Format_RGBA8888);
    QByteArray png;
    png_structp write = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(write);
    if (setjmp(png_jmpbuf(write))) {
        png_destroy_write_struct(&write, &info);
        return QByteArray();
    }
    png_set_write_fn(
        write, &png,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<QByteArray *>(png_get_io_ptr(p))
                ->append(reinterpret_cast<const char *>(data), int(length));
        },
        nullptr);
    png_set_compression_level(write, 3);
    png_set_filter(write, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(write, info, png_uint_32(straight.width()), png_uint_32(straight.height()), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_set_pHYs(write, info, png_uint_32(straight.dotsPerMeterX()),
                 png_uint_32(straight.dotsPerMeterY()), PNG_RESOLUTION_METER);
    png_write_info(write, info);
    for (int y = 0; y < straight.height(); ++y)
        png_write_row(write, straight.constScanLine(y));
    png_write_end(write, info);
    png_destroy_write_struct(&write, &info);
    return png;
}

template <typename Encode> void run(benchmark::State &state, Encode encode)
{
    const QImage &canvas = image(int(state.range(0)));
    QByteArray png;
    for (auto _ : state) {
        png = encode(canvas);
        benchmark::DoNotOptimize(png.constData());
    }
    const bool same = QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32) ==
                      canvas.convertToFormat(QImage::Format_ARGB32);
    state.counters["bytes"] = double(png.size());
    state.counters["same_pixels"] = same ? 1 : 0;
    state.SetLabel(state.range(0) == 0 ? "recorded signature" : "dense signature");
}

void toolkitDefault(benchmark::State &state)
{
    run(state, qtDefault);
}
void libpngLevel3FilterNone(benchmark::State &state)
{
    run(state, libpngFast);
}
void pngWriterLibdeflate6(benchmark::State &state)
{
    PngWriter writer; // kept, as the reader keeps it
    run(state, [&writer](const QImage &canvas) { return writer.encode(canvas); });
}
// The same container at libdeflate's other levels (second argument).
void pngWriterLibdeflateLevel(benchmark::State &state)
{
    PngWriter writer(int(state.range(1)));
    run(state, [&writer](const QImage &canvas) { return writer.encode(canvas); });
}

// What the straight-alpha conversion alone takes, of the writers' time.
void toolkitConversionAlone(benchmark::State &state)
{
    const QImage &canvas = image(int(state.range(0)));
    for (auto _ : state) {
        const QImage straight = canvas.convertToFormat(QImage::Format_RGBA8888);
        benchmark::DoNotOptimize(straight.constBits());
    }
}

} // namespace

BENCHMARK(toolkitConversionAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(toolkitDefault)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(libpngLevel3FilterNone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pngWriterLibdeflate6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pngWriterLibdeflateLevel)
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
