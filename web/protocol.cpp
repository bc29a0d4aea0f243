/*
 * Maps a page's text to a command and builds the first protocol's replies from fixed JSON pieces,
 * without a JSON parser or any escaping. It also turns an image file into base64 and splits a list
 * of origins. The functions keep no state.
 */
#include "web/protocol.h"

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>

WebCommand findCommand(const QString &message)
{
    // The order decides when a message holds several keywords: one with both TavoStartSign and
    // TavoCloseSign gives CloseSign.
    if (message.contains(QLatin1String("TavoCloseSocket"), Qt::CaseInsensitive))
        return WebCommand::CloseSocket;
    if (message.contains(QLatin1String("TavoCloseSign"), Qt::CaseInsensitive))
        return WebCommand::CloseSign;
    if (message.contains(QLatin1String("TavoStartSign"), Qt::CaseInsensitive))
        return WebCommand::StartSign;
    return WebCommand::None;
}

QString eventReply(PadEvent padEvent)
{
    switch (padEvent) {
    case PadEvent::Confirmed:
        return QStringLiteral("{\"typeName\":\"TavoOK\"}");
    case PadEvent::ConfirmedUnsigned:
        return QStringLiteral("{\"typeName\":\"TavoUnSign\",\"message\":\"+请确认是否签字!\"}");
    case PadEvent::Cancelled:
        return QStringLiteral("{\"typeName\":\"TavoCancel\"}");
    case PadEvent::SignatureReady:
        break;
    }
    return QString();
}

QString closeSignReply()
{
    return QStringLiteral("{\"typeName\":\"TavoError\",\"message\":\"开始签字失败\"}");
}

QString imageReply(const QByteArray &base64)
{
    // Base64 has no quote or backslash, so it can stand in the string unescaped.
    return QStringLiteral("{\"typeName\":\"TavoSignBase64\",\"message\":\"") +
           QString::fromLatin1(base64) + QStringLiteral("\"}");
}

QByteArray encodeImageFile(const QString &path)
{
    QImage image;
    // The result needs no check: a failed load leaves a null image, save then writes nothing, and
    // the base64 is empty.
    image.load(path);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", -1);
    return png.toBase64();
}

QStringList parseOriginList(const QString &text)
{
    // A run of separators counts as one: " a; b,,c" gives a, b and c.
    return text.split(QRegularExpression(QStringLiteral("[;,\\s]+")), Qt::SkipEmptyParts);
}
