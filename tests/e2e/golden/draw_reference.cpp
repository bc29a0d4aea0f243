// padx42-draw-reference STROKES OUT.png: draws a stroke file as the pad's reports should appear
// on the signature image, written from the rules of the drawing alone and sharing no code with
// the service: each pen report maps to x = floor(raw x * 800 / 10206), y = floor(raw y * 480 /
// 7422); a report with pressure draws one antialiased black line with round caps and joins,
// floor(6 * pressure / 1024) wide (0 is the thinnest line), from the point of the report before
// it, when both ends lie within x 1 to 799 and y 1 to 409; the first report only gives a point.
//
// It made tests/e2e/golden/signature.png from virtualpad/strokes/signature.txt. The golden image
// is not made again at test time: it changes only on purpose, in a commit of its own, after a
// person has looked at the new one.

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: padx42-draw-reference STROKES OUT.png\n");
        return 64;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "padx42-draw-reference: cannot read %s\n", argv[1]);
        return 1;
    }
    QImage image(800, 420, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::black);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);

    const auto drawable = [](qint64 x, qint64 y) {
        return x >= 1 && x <= 799 && y >= 1 && y <= 409;
    };
    bool havePrevious = false;
    qint64 previousX = 0, previousY = 0;
    int reports = 0;
    while (!file.atEnd()) {
        const QStringList fields = QString::fromUtf8(file.readLine())
                                       .section(QLatin1Char('#'), 0, 0)
                                       .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() != 3)
            continue;
        const qint64 x = fields[0].toLongLong() * 800 / 10206;
        const qint64 y = fields[1].toLongLong() * 480 / 7422;
        const qint64 pressure = fields[2].toLongLong();
        ++reports;
        if (pressure != 0 && havePrevious && drawable(x, y) && drawable(previousX, previousY)) {
            pen.setWidth(int(6 * pressure / 1024));
            painter.setPen(pen);
            painter.drawLine(QPoint(int(previousX), int(previousY)), QPoint(int(x), int(y)));
        }
        havePrevious = true;
        previousX = x;
        previousY = y;
    }
    painter.end();
    if (reports == 0 || !image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "padx42-draw-reference: no reports in %s, or %s not written\n",
                     argv[1], argv[2]);
        return 1;
    }
    return 0;
}
