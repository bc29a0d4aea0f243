/*
 * Checks PngWriter's output by two separate routes: Qt's own PNG decoder, and a small chunk reader
 * built on zlib. Each data row supplies one image, which is encoded, decoded and compared pixel by
 * pixel; the same bytes are then split into chunks whose header, pHYs and inflated rows must match
 * values computed from the image. Further tests run one writer over images of differing sizes and
 * hand it a null image.
 */
#include "capture/pngwriter.h"
#include "tests/common/strokes.h"

#include <QtTest>

#include <QImage>
#include <QPainter>

#include <zlib.h>

namespace {

// Reads four bytes as a big-endian number, PNG's byte order: 00 00 01 A4 gives 420. There is no
// bounds check, so the caller must make sure that at + 4 lies within bytes.
uint32_t u32(const QByteArray &bytes, int at)
{
    const auto *b = reinterpret_cast<const uint8_t *>(bytes.constData() + at);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

struct Chunk
{
    QByteArray type;
    QByteArray data;
};

// A second reader, apart from the toolkit's: zlib's own CRC and inflate, and the chunk layout
// read by hand. Fails the test on any fault of the container.
bool readChunks(const QByteArray &png, QList<Chunk> &chunks)
{
    if (!png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8))) {
        qWarning("no PNG signature");
        return false;
    }
    int at = 8;
    // 12 is the smallest chunk: length, type and CRC at four bytes each, with no data.
    while (at + 12 <= png.size()) {
        const uint32_t length = u32(png, at);
        // The loop condition keeps the right side from going negative. A huge length is refused
        // here, before the casts to int below could overflow.
        if (length > uint32_t(png.size() - at - 12)) {
            qWarning("a chunk runs past the end");
            return false;
        }
        // A chunk's CRC covers its type and data but not its length field, hence the start at + 4.
        const QByteArray typeAndData = png.mid(at + 4, int(length) + 4);
        const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(typeAndData.constData()),
                                uInt(typeAndData.size()));
        if (crc != u32(png, at + 8 + int(length))) {
            qWarning("a bad CRC in chunk %s", typeAndData.left(4).constData());
            return false;
        }
        chunks.append({typeAndData.left(4), typeAndData.mid(4)});
        at += 12 + int(length);
    }
    // One to eleven leftover bytes end the loop without being read as a chunk, and are caught
    // here.
    if (at != png.size()) {
        qWarning("bytes behind the last chunk");
        return false;
    }
    return true;
}

// The image's pixels as straight RGBA rows, each behind a filter byte of 0 (none).
QByteArray unfilteredRows(const QImage &image)
{
    // PNG stores straight alpha, so a premultiplied image has to be converted before its channels
    // are read.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    QByteArray rows;
    for (int y = 0; y < argb.height(); ++y) {
        rows.append('\0');
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            rows.append(char(qRed(line[x])));
            rows.append(char(qGreen(line[x])));
            rows.append(char(qBlue(line[x])));
            rows.append(char(qAlpha(line[x])));
        }
    }
    return rows;
}

QImage premultiplied(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are uninitialised until filled.
    image.fill(Qt::transparent);
    return image;
}

// Every alpha, each over a spread of colours: what the anti-aliased edge of a stroke holds, and
// more.
QImage everyAlpha()
{
    QImage image = premultiplied(256, 64);
    for (int a = 0; a < 256; ++a)
        for (int y = 0; y < 64; ++y) {
            // Column is alpha and row is colour: y = 10 gives hue 370 % 360 = 10 and value 40,
            // while y = 0 is black.
            const QColor colour = QColor::fromHsv((y * 37) % 360, 255, (y * 4) % 256, a);
            // setPixel stores the value as given in this format, so it must be premultiplied
            // first.
            image.setPixel(a, y, qPremultiply(colour.rgba()));
        }
    return image;
}

QImage withDots(QImage image, int xPerMetre, int yPerMetre)
{
    image.setDotsPerMeterX(xPerMetre);
    image.setDotsPerMeterY(yPerMetre);
    return image;
}

} // namespace

// The PNG of the signature: what the toolkit decodes and what zlib inflates are the image's own
// pixels, in a container with the chunks and CRCs a PNG reader requires.
class TestPngWriter : public QObject
{
    Q_OBJECT

private slots:
    void decodesToTheSamePixels_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addRow("a blank canvas") << premultiplied(800, 420);
        const QList<strokes::Sample> signature = strokes::load(QStringLiteral(PADX42_STROKES));
        QVERIFY2(signature.size() > 1000, PADX42_STROKES);
        SignatureCanvas canvas;
        unsigned char report[10] = {};
        for (const strokes::Sample &s : signature) {
            encodePenSample(report, PenSample{s.x, s.y, s.pressure});
            canvas.handlePenData(report);
        }
        canvas.end();
        QTest::addRow("the recorded signature, on the reader's canvas") << canvas.image();
        QTest::addRow("every alpha, premultiplied") << everyAlpha();
        QTest::addRow("every alpha, straight")
            << everyAlpha().convertToFormat(QImage::Format_ARGB32);
        QTest::addRow("an opaque image of another format")
            << everyAlpha().convertToFormat(QImage::Format_RGB888);
        // The pixel at x = 200, y = 10 has alpha 200, so this single pixel is partly transparent.
        QTest::addRow("one pixel") << withDots(everyAlpha().copy(200, 10, 1, 1), 3937, 3937);
        QTest::addRow("one row") << everyAlpha().copy(0, 5, 256, 1);
        QTest::addRow("one column") << everyAlpha().copy(100, 0, 1, 64);
        QTest::addRow("no dots per metre: no pHYs") << withDots(everyAlpha(), 0, 0);
        QTest::addRow("dots per metre of their own each way") << withDots(everyAlpha(), 3937, 1);
    }
    void decodesToTheSamePixels()
    {
        QFETCH(QImage, image);
        const QImage expected = image.convertToFormat(QImage::Format_ARGB32);
        PngWriter writer;
        const QByteArray png = writer.encode(image);
        QVERIFY(!png.isEmpty());

        const QImage decoded = QImage::fromData(png, "PNG");
        QVERIFY(!decoded.isNull());
        QCOMPARE(decoded.size(), image.size());
        QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32), expected);

        QList<Chunk> chunks;
        QVERIFY(readChunks(png, chunks));
        const bool physical = image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0;
        // Comparing the whole list fixes the chunk order and a single IDAT, which makes the
        // indexing of chunks below valid.
        QStringList types;
        for (const Chunk &c : chunks)
            types.append(QString::fromLatin1(c.type));
        QCOMPARE(types, physical ? (QStringList{"IHDR", "pHYs", "IDAT", "IEND"})
                                 : (QStringList{"IHDR", "IDAT", "IEND"}));
        const QByteArray &header = chunks[0].data;
        QCOMPARE(header.size(), 13);
        QCOMPARE(u32(header, 0), uint32_t(image.width()));
        QCOMPARE(u32(header, 4), uint32_t(image.height()));
        QCOMPARE(header.mid(8).toHex(), QByteArray("0806000000")); // 8-bit RGBA, no interlace
        if (physical) {
            const QByteArray &phys = chunks[1].data;
            QCOMPARE(phys.size(), 9);
            QCOMPARE(u32(phys, 0), uint32_t(image.dotsPerMeterX()));
            QCOMPARE(u32(phys, 4), uint32_t(image.dotsPerMeterY()));
            // Unit 1 means that the two densities are per metre.
            QCOMPARE(int(phys[8]), 1);
        }
        const QByteArray &idat = chunks[types.indexOf("IDAT")].data;
        const QByteArray want = unfilteredRows(image);
        // The spare byte lets a stream one byte too long show up in the length check; a longer one
        // makes uncompress fail. For one pixel, want is 5 bytes and the buffer 6.
        QByteArray rows(want.size() + 1, '\xff');
        // Holds the buffer's capacity going in and the number of bytes inflated coming out.
        uLongf rowsLength = uLongf(rows.size());
        QCOMPARE(uncompress(reinterpret_cast<Bytef *>(rows.data()), &rowsLength,
                            reinterpret_cast<const Bytef *>(idat.constData()), uLong(idat.size())),
                 Z_OK);
        rows.resize(int(rowsLength));
        QCOMPARE(rows.size(), want.size());
        // This also requires filter type 0 on every row; another filter would decode to the same
        // pixels above but fail here.
        QVERIFY2(rows == want, "zlib's inflate gives other rows than the image's");
        QVERIFY(chunks.last().data.isEmpty());
    }

    // One writer serves every signing of a reader: what it keeps from one image never shows in
    // the next, whatever their sizes.
    void aKeptWriterWritesEachImageAsAFreshOne()
    {
        const QImage large = everyAlpha();
        QImage small = premultiplied(17, 3);
        // The last pixel of the last row, so a row or image cut short would lose it.
        small.setPixel(16, 2, qPremultiply(qRgba(10, 20, 30, 40)));
        QImage blank = premultiplied(256, 64);
        PngWriter kept;
        // The order covers shrinking, growing, and a blank image straight after a full one of the
        // same size, where leftover rows would show.
        for (const QImage &image : {large, small, large, blank, small}) {
            PngWriter fresh;
            const QByteArray png = kept.encode(image);
            QCOMPARE(png, fresh.encode(image));
            // Equal bytes alone would also pass if both writers made the same mistake.
            QCOMPARE(QImage::fromData(png, "PNG").convertToFormat(QImage::Format_ARGB32),
                     image.convertToFormat(QImage::Format_ARGB32));
        }
    }

    void aNullImageGivesNothing()
    {
        PngWriter writer;
        QCOMPARE(writer.encode(QImage()), QByteArray());
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestPngWriter)
#include "tst_pngwriter.moc"
