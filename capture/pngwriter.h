#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

class QImage;
struct libdeflate_compressor;

// Writes an image as PNG, fast: 8-bit straight RGBA, no interlace, filter none on every row, the
// rows in one IDAT chunk compressed by libdeflate at kLevel, and a pHYs chunk with the image's
// dots per metre when it has any, as the toolkit's own writer puts it. For black ink on a
// transparent background filter none is the smallest and the fastest filter, and libdeflate's
// level 6 both faster and smaller than zlib's: a third of the toolkit's time for a signature.
// The pixels decode as those of the image converted to QImage::Format_ARGB32; the bytes are not
// the toolkit's, and may differ between libdeflate versions.
//
// Keeps its compressor and its buffer of rows from one image to the next: one per thread that
// writes, used by that thread alone.
class PngWriter
{
public:
    static constexpr int kLevel = 6;

    // level: libdeflate's, 1 to 12.
    explicit PngWriter(int level = kLevel);
    ~PngWriter();
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    // The PNG of image; empty for a null image or when no compressor could be had.
    QByteArray encode(const QImage &image);

private:
    libdeflate_compressor *compressor = nullptr;
    std::vector<uint8_t> rows;     // each row's filter byte and its RGBA pixels
    std::vector<uint8_t> deflated; // the rows compressed
};
