#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <vector>

class QUrl;

// Protocol 2's wire formats, as plain functions: which pages speak it, what a page's message
// means, and the exact texts sent to the page. docs/protocol.md describes them for other clients.

// A page speaks protocol 2 when the path of its request is exactly "/v2" (a query may follow).
bool isProtocol2Request(const QUrl &url);

// The close code and reason of a protocol-2 page that came while another page was active.
constexpr int kBusyCloseCode = 4001;
constexpr char kBusyCloseReason[] = "busy";
QString busyCloseReason();

// A page's text message, as protocol 2 reads it.
struct Page2Message
{
    enum Kind {
        NotProtocol2, // not a JSON object whose "typeName" is a text beginning with "Padx":
                      // today's protocol applies
        Clear,        // {"typeName":"PadxClear"}; other members are ignored
        Bind,         // {"typeName":"PadxBind","document":"sha256:<64 hex>"}; other members
                      // are ignored
        Bad,          // a known message with members it cannot use: problem says which
        Unknown,      // a "Padx" message this service does not know
    };
    Kind kind = NotProtocol2;
    QString typeName;
    QString document; // Bind: the document's hash, in lower case
    QString problem;  // Bad: a sentence for the page
};
Page2Message parsePage2Message(const QString &text);

// One pen report as the page gets it: raw values, and t in nanoseconds since the TavoStartSign
// that began the signing (sent as milliseconds).
struct InkPoint
{
    uint16_t x = 0, y = 0, pressure = 0;
    int64_t tNs = 0;
    bool operator==(const InkPoint &o) const
    {
        return x == o.x && y == o.y && pressure == o.pressure && tNs == o.tNs;
    }
};

struct HelloFacts
{
    QString version;
    quint16 vendorId = 0, productId = 0;
    bool attached = false;
};

// The service's messages, compact JSON with "typeName" first.
QString helloMessage(const HelloFacts &facts);
QString inkMessage(const std::vector<InkPoint> &points);
QString signDataMessage(const std::deque<InkPoint> &points, quint64 dropped);
QString clearMessage();
QString busyMessage();
QString padMessage(bool attached);
// reason: "not-attached", "no-interface", "access" or "open-failed".
QString noPadMessage(const QString &reason, const QString &message);
QString unknownMessageError(const QString &typeName);
// A known message the service cannot use: code "bad-message".
QString badMessageError(const QString &typeName, const QString &problem);
// The sealed pen data of a confirm, in place of PadxSignData: the CMS structure's DER.
QString sealedMessage(const QByteArray &der);
// The pen data of a confirm could not be sealed, so none is sent: code "seal-failed".
QString sealFailedError(const QString &why);

// t as the page gets it: milliseconds with up to three decimals, no trailing zeros ("12.5").
QByteArray millisecondsText(int64_t ns);
// A JSON string literal, quotes included, as the service writes every text of its messages.
QByteArray jsonString(const QString &text);
// One point as the messages and the sealed record write it: [x,y,pressure,t].
void appendInkPoint(QByteArray &out, const InkPoint &point);
// The points as the messages and the sealed record write them: "points":[[x,y,pressure,t],...].
// Appended piece by piece: a record holds up to 720,000 of them.
template <typename Points> void appendInkPoints(QByteArray &out, const Points &points)
{
    out += "\"points\":[";
    bool first = true;
    for (const InkPoint &p : points) {
        if (!first)
            out += ',';
        first = false;
        appendInkPoint(out, p);
    }
    out += ']';
}
// The pen's mapping onto the canvas as the hello and the sealed record write it:
// "mapping":{"rawMaxX":...,"drawable":{...}}.
void appendPenMapping(QByteArray &out);
