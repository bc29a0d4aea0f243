/*
 * Builds the JSON text of a pen record and checks such a text when it is read back. penRecordJson
 * appends the members one by one to a single buffer and takes the mapping and the points from the
 * writers that the page messages use, so both carry them in the same form. penRecordProblems
 * parses a text and collects what does not fit the schema. The checker and the parsing of a page's
 * bind share normalDocumentHash, and no state is kept between calls.
 */
#include "web/penrecord.h"

#include "capture/penmapping.h"
#include "web/protocol2.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

QByteArray number(qint64 n)
{
    return QByteArray::number(n);
}

QByteArray utcText(const QDateTime &t)
{
    // An invalid time gives an empty text here, which penRecordProblems then reports under the
    // member's name.
    return t.toUTC().toString(Qt::ISODateWithMs).toLatin1();
}

} // namespace

QString normalDocumentHash(const QString &text)
{
    // Unlike "$", "\z" does not let a trailing newline through. The prefix must be in lower case
    // already, so lowering the text changes only hex digits: "sha256:AB..." becomes
    // "sha256:ab...", while "SHA256:ab..." gives an empty result.
    static const QRegularExpression form(QStringLiteral("\\Asha256:[0-9a-fA-F]{64}\\z"));
    return form.match(text).hasMatch() ? text.toLower() : QString();
}

QByteArray penRecordJson(const PenRecordFacts &f, const std::deque<InkPoint> &points,
                         quint64 dropped)
{
    QByteArray out;
    // An estimate that spares repeated growing, not a limit: 1000 points reserve 1024 + 28000 =
    // 29024 bytes.
    out.reserve(int(1024 + points.size() * 28));
    out += "{\"schema\":\"";
    out += kPenRecordSchema;
    out += "\",\"recordId\":" + jsonString(f.recordId);
    out += ",\"service\":{\"name\":\"padx42\",\"version\":" + jsonString(f.version) + '}';
    out += ",\"pad\":{\"vendorId\":" + number(f.vendorId) + ",\"productId\":" + number(f.productId);
    // A pad without a serial number has no such member at all, whereas a missing document is
    // written as null; the checker relies on that null.
    if (!f.serial.isEmpty())
        out += ",\"serial\":" + jsonString(f.serial);
    out += '}';
    out += ",\"document\":" + (f.document.isEmpty() ? QByteArray("null") : jsonString(f.document));
    out += ",\"startedAt\":\"" + utcText(f.startedAt) + '"';
    out += ",\"confirmedAt\":\"" + utcText(f.confirmedAt) + '"';
    out += ",\"image\":{\"type\":\"image/png\",\"bytes\":" + number(f.png.size()) +
           ",\"sha256\":\"" + QCryptographicHash::hash(f.png, QCryptographicHash::Sha256).toHex() +
           "\"}";
    out += ",\"canvas\":{\"width\":" + number(kCanvasWidth) +
           ",\"height\":" + number(kCanvasHeight) + '}';
    // The two append helpers write no comma before or after their member, so the separators are
    // added here.
    out += ',';
    appendPenMapping(out);
    out += ',';
    appendInkPoints(out, points);
    out += ",\"dropped\":" + QByteArray::number(dropped) + '}';
    return out;
}

QStringList penRecordProblems(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {QStringLiteral("the content is not a JSON object")};
    const QJsonObject r = document.object();
    if (r.value(QLatin1String("schema")).toString() != QLatin1String(kPenRecordSchema))
        return {QStringLiteral("the schema is not %1").arg(QLatin1String(kPenRecordSchema))};
    QStringList problems;
    // Collects instead of returning, so one call names every member that fails.
    auto need = [&](bool ok, const char *what) {
        if (!ok)
            problems
                << QStringLiteral("%1 is missing or not as documented").arg(QLatin1String(what));
    };
    need(r.value(QLatin1String("recordId")).isString(), "recordId");
    // A missing member reads as undefined and toObject makes it an empty object, so the chain
    // needs no checks in between and ends in false.
    need(r.value(QLatin1String("service")).toObject().value(QLatin1String("version")).isString(),
         "service.version");
    const QJsonObject pad = r.value(QLatin1String("pad")).toObject();
    need(pad.value(QLatin1String("vendorId")).isDouble() &&
             pad.value(QLatin1String("productId")).isDouble(),
         "pad");
    const QJsonValue bound = r.value(QLatin1String("document"));
    // A missing member is undefined, not null, so it falls through to the hash test and fails
    // there: the member must be present even when nothing was bound.
    need(bound.isNull() || !normalDocumentHash(bound.toString()).isEmpty(), "document");
    for (const char *time : {"startedAt", "confirmedAt"})
        need(QDateTime::fromString(r.value(QLatin1String(time)).toString(), Qt::ISODateWithMs)
                 .isValid(),
             time);
    // Lower case only, as toHex writes the digest.
    static const QRegularExpression hex(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    const QJsonObject image = r.value(QLatin1String("image")).toObject();
    need(hex.match(image.value(QLatin1String("sha256")).toString()).hasMatch() &&
             image.value(QLatin1String("bytes")).isDouble(),
         "image");
    need(r.value(QLatin1String("canvas")).isObject() &&
             r.value(QLatin1String("mapping")).isObject(),
         "canvas and mapping");
    // An empty array passes. With the member missing or of another kind, the loop has nothing to
    // visit and this false stands.
    bool pointsOk = r.value(QLatin1String("points")).isArray();
    for (const QJsonValue &v : r.value(QLatin1String("points")).toArray()) {
        const QJsonArray p = v.toArray();
        pointsOk = pointsOk && p.size() == 4 && p[0].isDouble() && p[1].isDouble() &&
                   p[2].isDouble() && p[3].isDouble();
        // One bad point settles it; the rest of a long record need not be visited.
        if (!pointsOk)
            break;
    }
    need(pointsOk, "points");
    need(r.value(QLatin1String("dropped")).isDouble(), "dropped");
    return problems;
}
