#pragma once

#include "web/protocol2.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <deque>

// The record of one confirm's pen data that the seal holds, schema "padx42-pen-data/1"
// (docs/protocol.md): compact JSON, keys in a fixed order. Plain functions.

constexpr char kPenRecordSchema[] = "padx42-pen-data/1";

struct PenRecordFacts
{
    QString recordId; // new for each record (a UUID, no braces)
    QString version;  // the service's
    quint16 vendorId = 0, productId = 0;
    QString serial;        // the pad's serial number; empty: it reports none
    QString document;      // "sha256:<64 hex>" the page bound the signing to; empty: none
    QDateTime startedAt;   // the TavoStartSign that began the signing (t 0 of the points)
    QDateTime confirmedAt; // the confirm
    QByteArray png;        // the image's bytes, as the page received them
};

QByteArray penRecordJson(const PenRecordFacts &facts, const std::deque<InkPoint> &points,
                         quint64 dropped);

// A page's bind: "sha256:" and 64 hex digits. The normal form (lower case), or empty when it is
// not one.
QString normalDocumentHash(const QString &text);

// What is wrong with a record as the deployer opened it (not JSON, another schema, a member
// missing or of the wrong kind); empty when it is a whole record of this schema.
QStringList penRecordProblems(const QByteArray &json);
