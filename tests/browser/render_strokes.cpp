// padx42-render-strokes STROKES OUT.png: draws a stroke file with the service's own canvas code,
// as the service draws the same reports arriving from the pad. The page tests compare what the
// page received with it.

#include "capture/signaturecanvas.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: padx42-render-strokes STROKES OUT.png\n");
        return 64;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "padx42-render-strokes: cannot read %s\n", argv[1]);
        return 1;
    }
    SignatureCanvas canvas;
    unsigned char report[10] = {0x02};
    int samples = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).section('#', 0, 0).trimmed();
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() != 3)
            continue;
        const uint x = fields[0].toUInt(), y = fields[1].toUInt(), p = fields[2].toUInt();
        report[2] = uint8_t(x);
        report[3] = uint8_t(x >> 8);
        report[4] = uint8_t(y);
        report[5] = uint8_t(y >> 8);
        report[6] = uint8_t(p);
        report[7] = uint8_t(p >> 8);
        canvas.handlePenData(report);
        ++samples;
    }
    if (samples == 0 || !canvas.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "padx42-render-strokes: no samples, or %s not written\n", argv[2]);
        return 1;
    }
    return 0;
}
