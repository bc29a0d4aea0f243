#pragma once

#include "capture/padevent.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The text protocol between a page and the service, as plain functions: which keyword a message
// holds, and the fixed JSON texts sent back.

enum class WebCommand { CloseSocket, CloseSign, StartSign, None };

// The first keyword found, in the order "TavoCloseSocket", "TavoCloseSign", "TavoStartSign",
// each searched anywhere in the message and whatever the case of its letters.
WebCommand findCommand(const QString &message);

// The reply to a pad event other than SignatureReady (the image reply): Confirmed,
// ConfirmedUnsigned, Cancelled. Empty for any other value, which gets no reply.
QString eventReply(PadEvent padEvent);

// The reply to "TavoCloseSign".
QString closeSignReply();

// The image reply: the base64 text between the fixed opening and closing pieces.
QString imageReply(const QByteArray &base64);

// The image at path, decoded and encoded anew as PNG in memory, in base64 (standard alphabet,
// padded, no line breaks). Empty when the file is missing or is no image.
QByteArray encodeImageFile(const QString &path);

// Page origins written as one text, separated by commas, semicolons or blanks.
QStringList parseOriginList(const QString &text);
