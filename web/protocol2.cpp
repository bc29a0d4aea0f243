/*
 * Reads the messages a page sends under protocol 2 and writes the answers as compact JSON. Answers
 * are joined from fixed pieces, which keeps the member order; free text passes through jsonString,
 * and times through millisecondsText. parsePage2Message sorts incoming text into kinds, one of
 * which tells the caller that this protocol does not apply. The writers for points and mapping
 * append to the caller's buffer, so the sealed record can use them too. Nothing here sends or
 * keeps state.
 */
#include "web/protocol2.h"

#include "capture/penmapping.h"
#include "web/penrecord.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

QByteArray jsonString(const QString &text)
{
    // Lets Qt do the escaping by writing an array of one element, then cuts off the brackets: for
    // a"b the array is ["a\"b"] and the result "a\"b".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

void appendInkPoint(QByteArray &out, const InkPoint &p)
{
    // Only the time is converted: x 100, y 200, pressure 300 and 12500000 ns give
    // [100,200,300,12.5].
    out += '[';
    out += QByteArray::number(p.x);
    out += ',';
    out += QByteArray::number(p.y);
    out += ',';
    out += QByteArray::number(p.pressure);
    out += ',';
    out += millisecondsText(p.tNs);
    out += ']';
}

namespace {

QByteArray number(int n)
{
    return QByteArray::number(n);
}

} // namespace

void appendPenMapping(QByteArray &out)
{
    // Written without a comma on either side, so callers add their own. Seventeen significant
    // digits let a reader get back the same double. The two closing braces end "drawable" and
    // "mapping".
    out += "\"mapping\":{\"rawMaxX\":" + number(kRawMaxX) + ",\"scaleX\":" + number(kScaleX) +
           ",\"rawMaxY\":" + number(kRawMaxY) + ",\"scaleY\":" + number(kScaleY) +
           ",\"pressureScale\":" + QByteArray::number(double(kPressureScale), 'g', 17) +
           ",\"widthFactor\":" + number(kWidthFactor) +
           ",\"drawable\":{\"minX\":" + number(kDrawableMinX) +
           ",\"minY\":" + number(kDrawableMinY) + ",\"maxX\":" + number(kDrawableMaxX) +
           ",\"maxY\":" + number(kDrawableMaxY) + "}}";
}

bool isProtocol2Request(const QUrl &url)
{
    // The path leaves out the query, so "/v2?a=1" matches; "/v2/" and "/V2" do not.
    return url.path(QUrl::FullyEncoded) == QLatin1String("/v2");
}

QString busyCloseReason()
{
    return QString::fromLatin1(kBusyCloseReason);
}

Page2Message parsePage2Message(const QString &text)
{
    Page2Message message;
    // Cheap before the parse: a message of today's protocol is almost never JSON with this key.
    if (!text.contains(QLatin1String("Padx")))
        return message;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return message;
    const QJsonValue typeName = document.object().value(QLatin1String("typeName"));
    // The quick search may have found "Padx" in another member or a value; only typeName decides.
    // Each early return leaves the kind at NotProtocol2.
    if (!typeName.isString() || !typeName.toString().startsWith(QLatin1String("Padx")))
        return message;
    message.typeName = typeName.toString();
    if (message.typeName == QLatin1String("PadxClear")) {
        message.kind = Page2Message::Clear;
    } else if (message.typeName == QLatin1String("PadxBind")) {
        const QJsonValue hash = document.object().value(QLatin1String("document"));
        // A missing hash or one that is no string reads as an empty text, which has no normal
        // form, so it ends as Bad like a malformed one.
        message.document = normalDocumentHash(hash.toString());
        message.kind = message.document.isEmpty() ? Page2Message::Bad : Page2Message::Bind;
        if (message.document.isEmpty())
            message.problem = QStringLiteral("PadxBind needs \"document\": \"sha256:\" and the "
                                             "64 hex digits of the document's SHA-256");
    } else {
        // Names are compared with their case, so "Padxclear" ends here too.
        message.kind = Page2Message::Unknown;
    }
    return message;
}

QByteArray millisecondsText(int64_t ns)
{
    const bool negative = ns < 0;
    // Negating the smallest int64_t would overflow. Adding 1 before the negation and again
    // afterwards as unsigned avoids that: -5 becomes 4, then 5.
    const uint64_t magnitude = negative ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
    // Rounds to the nearest microsecond, halves away from zero: 12499500 ns gives 12500, which
    // ends as "12.5".
    const uint64_t micros = (magnitude + 500) / 1000;
    // The sign depends on the rounded value, so -400 ns gives "0" and not "-0".
    QByteArray text = negative && micros != 0 ? QByteArray("-") : QByteArray();
    text += QByteArray::number(qulonglong(micros / 1000));
    int fraction = int(micros % 1000);
    if (fraction != 0) {
        // The padding keeps the place value: 12050 microseconds leave a fraction of 50, which
        // becomes "050" and then "05", for "12.05". The loop stops in time because a fraction
        // other than 0 has a digit other than 0.
        QByteArray digits = QByteArray::number(fraction).rightJustified(3, '0');
        while (digits.endsWith('0'))
            digits.chop(1);
        text += '.' + digits;
    }
    return text;
}

QString helloMessage(const HelloFacts &f)
{
    QByteArray out = "{\"typeName\":\"PadxHello\",\"version\":" + jsonString(f.version) +
                     ",\"protocol\":2,\"canvas\":{\"width\":" + number(kCanvasWidth) +
                     ",\"height\":" + number(kCanvasHeight) +
                     "},\"pad\":{\"vendorId\":" + number(f.vendorId) +
                     ",\"productId\":" + number(f.productId) +
                     ",\"attached\":" + (f.attached ? "true" : "false") + "},";
    // The piece before ends with the comma that this member needs.
    appendPenMapping(out);
    out += '}';
    return QString::fromUtf8(out);
}

QString inkMessage(const std::vector<InkPoint> &points)
{
    QByteArray out;
    out.reserve(int(32 + points.size() * 28));
    out += "{\"typeName\":\"PadxInk\",";
    appendInkPoints(out, points);
    out += '}';
    // Latin-1 is enough, as the text holds only ASCII; messages with free text are read as UTF-8
    // instead.
    return QString::fromLatin1(out);
}

QString signDataMessage(const std::deque<InkPoint> &points, quint64 dropped)
{
    QByteArray out;
    out.reserve(int(64 + points.size() * 28));
    out += "{\"typeName\":\"PadxSignData\",";
    appendInkPoints(out, points);
    // Not through number above, whose int could not hold a large count.
    out += ",\"dropped\":" + QByteArray::number(dropped) + '}';
    return QString::fromLatin1(out);
}

QString clearMessage()
{
    return QStringLiteral("{\"typeName\":\"PadxClear\"}");
}

QString busyMessage()
{
    return QStringLiteral("{\"typeName\":\"PadxBusy\"}");
}

QString padMessage(bool attached)
{
    return attached ? QStringLiteral("{\"typeName\":\"PadxPad\",\"attached\":true}")
                    : QStringLiteral("{\"typeName\":\"PadxPad\",\"attached\":false}");
}

QString noPadMessage(const QString &reason, const QString &message)
{
    return QString::fromUtf8("{\"typeName\":\"PadxError\",\"code\":\"no-pad\",\"reason\":" +
                             jsonString(reason) + ",\"message\":" + jsonString(message) + '}');
}

QString unknownMessageError(const QString &typeName)
{
    // The name comes from the page and may hold quotes or control characters, so both places that
    // repeat it pass through jsonString.
    return QString::fromUtf8(
        "{\"typeName\":\"PadxError\",\"code\":\"unknown-message\",\"message\":" +
        jsonString(QStringLiteral("this service does not know the message %1").arg(typeName)) +
        ",\"about\":" + jsonString(typeName) + '}');
}

QString badMessageError(const QString &typeName, const QString &problem)
{
    return QString::fromUtf8("{\"typeName\":\"PadxError\",\"code\":\"bad-message\",\"message\":" +
                             jsonString(problem) + ",\"about\":" + jsonString(typeName) + '}');
}

QString sealedMessage(const QByteArray &der)
{
    // The base64 alphabet needs no escaping, so the data goes between the quotes as it is.
    return QString::fromLatin1("{\"typeName\":\"PadxSealed\",\"format\":\"cms\",\"data\":\"" +
                               der.toBase64() + "\"}");
}

QString sealFailedError(const QString &why)
{
    return QString::fromUtf8("{\"typeName\":\"PadxError\",\"code\":\"seal-failed\",\"message\":" +
                             jsonString(why) + '}');
}
