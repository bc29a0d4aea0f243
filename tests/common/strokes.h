#pragma once

#include "capture/signaturecanvas.h"
#include "pad/padreports.h"

#include <QFile>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

// Stroke files as the virtual pad plays them, and the image a page must receive for them: the
// same samples drawn in this process by the service's own canvas code.
namespace strokes {

struct Sample
{
    uint16_t x, y, pressure;
};

inline const QString &imagePrefix()
{
    static const QString prefix = QStringLiteral(R"({"typeName":"TavoSignBase64","message":")");
    return prefix;
}

inline QList<Sample> load(const QString &path)
{
    QList<Sample> samples;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return samples;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).section('#', 0, 0).trimmed();
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() == 3)
            samples.append({uint16_t(fields[0].toUInt()), uint16_t(fields[1].toUInt()),
                            uint16_t(fields[2].toUInt())});
    }
    return samples;
}

inline bool write(const QString &path, const QList<Sample> &samples)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;
    for (const Sample &s : samples)
        file.write(QStringLiteral("%1 %2 %3\n").arg(s.x).arg(s.y).arg(s.pressure).toUtf8());
    return file.flush();
}

inline QImage render(const QList<Sample> &samples)
{
    SignatureCanvas canvas;
    unsigned char report[10] = {};
    for (const Sample &s : samples) {
        encodePenSample(report, PenSample{s.x, s.y, s.pressure});
        canvas.handlePenData(report);
    }
    canvas.end();
    return canvas.image().convertToFormat(QImage::Format_ARGB32);
}

// The PNG inside a TavoSignBase64 reply; a null image for any other text.
inline QImage imageFromReply(const QString &reply)
{
    const QString &prefix = imagePrefix();
    if (!reply.startsWith(prefix) || !reply.endsWith(QLatin1String("\"}")))
        return QImage();
    const QString base64 = reply.mid(prefix.size(), reply.size() - prefix.size() - 2);
    return QImage::fromData(QByteArray::fromBase64(base64.toLatin1()), "PNG")
        .convertToFormat(QImage::Format_ARGB32);
}

} // namespace strokes
