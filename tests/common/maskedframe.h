#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

// Client frames written and read out by hand, as RFC 6455 section 5.2 lays them out, for the tests
// of what the service does with frames: independent of the code under test.
namespace maskedframe {

enum : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xa };
constexpr quint8 kFin = 0x80;

// One masked client frame: first byte (FIN, RSV, opcode), the shortest length form, key (4 bytes).
// A client frame's first byte and its length, with the mask bit, in the length's shortest form.
inline QByteArray head(quint8 first, quint64 length)
{
    QByteArray out;
    out += char(first);
    if (length < 126) {
        out += char(0x80 | length);
    } else if (length < 65536) {
        out += char(0x80 | 126);
        out += char(length >> 8);
        out += char(length & 0xff);
    } else {
        out += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += char((length >> shift) & 0xff);
    }
    return out;
}

inline QByteArray frame(quint8 first, const QByteArray &payload,
                        const QByteArray &key = QByteArray("\x5a\x13\xc7\x81", 4))
{
    QByteArray out = head(first, quint64(payload.size()));
    out += key;
    for (int i = 0; i < payload.size(); ++i)
        out += char(payload[i] ^ key[i % 4]);
    return out;
}

// A frame of under 126 bytes as a client must not send it: unmasked.
inline QByteArray unmasked(quint8 first, const QByteArray &payload)
{
    return QByteArray(1, char(first)) + char(payload.size()) + payload;
}

struct Frame
{
    quint8 first = 0;
    int headerSize = 0;        // up to the payload, key included
    bool shortestForm = false; // its length written in the shortest of the three forms
    bool masked = false;
    QByteArray key;
    QByteArray payload; // unmasked
    QByteArray bytes;   // the frame as written
    bool final() const { return first & kFin; }
    quint8 opcode() const { return first & 0x0f; }
};

// The frames of bytes, which must hold whole frames only; ok is false when they do not.
inline QList<Frame> parse(const QByteArray &bytes, bool *ok = nullptr)
{
    QList<Frame> frames;
    int pos = 0;
    if (ok)
        *ok = true;
    while (pos < bytes.size()) {
        Frame f;
        if (bytes.size() - pos < 2) {
            if (ok)
                *ok = false;
            break;
        }
        f.first = quint8(bytes[pos]);
        f.masked = quint8(bytes[pos + 1]) & 0x80;
        quint64 length = quint8(bytes[pos + 1]) & 0x7f;
        int header = 2;
        if (length == 126) {
            length = quint64(quint8(bytes[pos + 2])) << 8 | quint8(bytes[pos + 3]);
            header = 4;
            f.shortestForm = length >= 126;
        } else if (length == 127) {
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = length << 8 | quint8(bytes[pos + 2 + i]);
            header = 10;
            f.shortestForm = length >= 65536;
        } else {
            f.shortestForm = true;
        }
        if (f.masked) {
            f.key = bytes.mid(pos + header, 4);
            header += 4;
        }
        f.headerSize = header;
        if (quint64(bytes.size() - pos - header) < length) {
            if (ok)
                *ok = false;
            break;
        }
        f.payload = bytes.mid(pos + header, int(length));
        if (f.masked)
            for (int i = 0; i < f.payload.size(); ++i)
                f.payload[i] = char(f.payload[i] ^ f.key[i % 4]);
        f.bytes = bytes.mid(pos, header + int(length));
        pos += header + int(length);
        frames.append(f);
    }
    return frames;
}

} // namespace maskedframe
