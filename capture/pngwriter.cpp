#include "capture/pngwriter.h"

#include <QImage>
#include <QRgb>

#include <libdeflate.h>

#include <cstdint>
#include <cstring>

namespace {

const char kSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
constexpr int kChunkOverhead = 12; // length, type, CRC
constexpr uint8_t kFilterNone = 0;

void putU32(char *at, uint32_t value)
{
    at[0] = char(value >> 24);
    at[1] = char(value >> 16);
    at[2] = char(value >> 8);
    at[3] = char(value);
}

// Appends one chunk: its length, its type, its data and the CRC of type and data.
void appendChunk(QByteArray &png, const char type[4], const void *data, uint32_t length)
{
    char head[8];
    putU32(head, length);
    std::memcpy(head + 4, type, 4);
    png.append(head, 8);
    png.append(static_cast<const char *>(data), int(length));
    char crc[4];
    uint32_t sum = libdeflate_crc32(0, type, 4);
    // (libdeflate_crc32 takes a null buffer for "start anew", whatever the CRC given.)
    if (length > 0)
        sum = libdeflate_crc32(sum, data, length);
    putU32(crc, sum);
    png.append(crc, 4);
}

} // namespace

PngWriter::PngWriter(int level) : compressor(libdeflate_alloc_compressor(level)) {}

PngWriter::~PngWriter()
{
    if (compressor)
        libdeflate_free_compressor(compressor);
}

QByteArray PngWriter::encode(const QImage &image)
{
    if (image.isNull() || !compressor)
        return QByteArray();
    // The toolkit's own conversion to straight alpha (to ARGB32), the one its PNG writer makes:
    // the same pixels as before, to the last bit of every anti-aliased edge. In strips of less
    // than 64 KiB, which the toolkit converts on the calling thread (a larger image it spreads
    // over its thread pool, beyond the reader's one owner of the canvas).
    const int width = image.width();
    const int height = image.height();
    const size_t rowBytes = 1 + size_t(width) * 4;
    rows.resize(rowBytes * size_t(height));
    const int stripRows = qMax(1, int((64 * 1024 - 1) / qMax<qsizetype>(1, image.bytesPerLine())));
    for (int top = 0; top < height; top += stripRows) {
        const int count = qMin(stripRows, height - top);
        const QImage view(image.constScanLine(top), width, count, image.bytesPerLine(),
                          image.format());
        const QImage straight = image.format() == QImage::Format_ARGB32
                                    ? view
                                    : view.convertToFormat(QImage::Format_ARGB32);
        if (straight.isNull())
            return QByteArray();
        for (int y = 0; y < count; ++y) {
            uint8_t *row = rows.data() + rowBytes * size_t(top + y);
            *row++ = kFilterNone;
            const auto *pixels = reinterpret_cast<const QRgb *>(straight.constScanLine(y));
            for (int x = 0; x < width; ++x) {
                const QRgb pixel = pixels[x];
                *row++ = uint8_t(qRed(pixel));
                *row++ = uint8_t(qGreen(pixel));
                *row++ = uint8_t(qBlue(pixel));
                *row++ = uint8_t(qAlpha(pixel));
            }
        }
    }

    const bool physical = image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0;
    const size_t bound = libdeflate_zlib_compress_bound(compressor, rows.size());
    if (deflated.size() < bound)
        deflated.resize(bound);
    const size_t length =
        libdeflate_zlib_compress(compressor, rows.data(), rows.size(), deflated.data(), bound);
    const size_t total = sizeof kSignature + (kChunkOverhead + 13) +
                         (physical ? kChunkOverhead + 9 : 0) + kChunkOverhead + length +
                         kChunkOverhead;
    if (length == 0 || total > size_t(INT32_MAX))
        return QByteArray();

    QByteArray png;
    png.reserve(int(total));
    png.append(kSignature, sizeof kSignature);
    char header[13];
    putU32(header, uint32_t(width));
    putU32(header + 4, uint32_t(height));
    header[8] = 8;  // bits per channel
    header[9] = 6;  // colour type: RGBA
    header[10] = 0; // deflate
    header[11] = 0; // filters of method 0
    header[12] = 0; // no interlace
    appendChunk(png, "IHDR", header, sizeof header);
    if (physical) {
        char phys[9];
        putU32(phys, uint32_t(qMax(0, image.dotsPerMeterX())));
        putU32(phys + 4, uint32_t(qMax(0, image.dotsPerMeterY())));
        phys[8] = 1; // the unit is the metre
        appendChunk(png, "pHYs", phys, sizeof phys);
    }
    appendChunk(png, "IDAT", deflated.data(), uint32_t(length));
    appendChunk(png, "IEND", nullptr, 0);
    return png.size() == int(total) ? png : QByteArray();
}
