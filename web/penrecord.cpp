#include "web/penrecord.h"

#include "capture/penmapping.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray number(qint64 n)
{
    return QByteArray::number(n);
}

QByteArray utcText(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs).toLatin1();
}

} // namespace

QString normalDocumentHash(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("\\Asha256:[0-9a-fA-F]{64}\\z"));
    return form.match(text).hasMatch() ? text.toLower() : QString();
}

QByteArray penRecordJson(const PenRecordFacts &f, const std::deque<InkPoint> &points,
                         quint64 dropped)
{
    QByteArray out;
    out.reserve(int(1024 + points.size() * 28));
    out += "{\"schema\":\"";
    out += kPenRecordSchema;
    out += "\",\"recordId\":" + jsonString(f.recordId);
    out += ",\"service\":{\"name\":\"padx42\",\"version\":" + jsonString(f.version) + '}';
    out += ",\"pad\":{\"vendorId\":" + number(f.vendorId) + ",\"productId\":" + number(f.productId);
    if (!f.serial.isEmpty())
        out += ",\"serial\":" + jsonString(f.serial);
    out += '}';
    out += ",\"document\":" + (f.document.isEmpty() ? QByteArray("null") : jsonString(f.document));
    out += ",\"startedAt\":\"" + utcText(f.startedAt) + '"';
    out += ",\"confirmedAt\":\"" + utcText(f.confirmedAt) + '"';
    out += ",\"image\":{\"type\":\"image/png\",\"bytes\":" + number(f.png.size()) +
           ",\"sha256\":\"" + QCryptographicHash::hash(f.png, QCryptographicHash::Sha256).toHex() +
           "\"}";
    out += ",\"canvas\":{\"width\":" + number(kCanvasWidth) + ",\"height\":" +
           number(kCanvasHeight) + '}';
    out += ",\"mapping\":{\"rawMaxX\":" + number(kRawMaxX) + ",\"scaleX\":" + number(kScaleX) +
           ",\"rawMaxY\":" + number(kRawMaxY) + ",\"scaleY\":" + number(kScaleY) +
           ",\"pressureScale\":" + QByteArray::number(double(kPressureScale), 'g', 17) +
           ",\"widthFactor\":" + number(kWidthFactor) + ",\"drawable\":{\"minX\":" +
           number(kDrawableMinX) + ",\"minY\":" + number(kDrawableMinY) + ",\"maxX\":" +
           number(kDrawableMaxX) + ",\"maxY\":" + number(kDrawableMaxY) + "}}";
    out += ",\"points\":[";
    bool first = true;
    for (const InkPoint &p : points) {
        if (!first)
            out += ',';
        first = false;
        out += '[' + number(p.x) + ',' + number(p.y) + ',' + number(p.pressure) + ',' +
               millisecondsText(p.tNs) + ']';
    }
    out += "],\"dropped\":" + QByteArray::number(dropped) + '}';
    return out;
}
