#include "web/framemender.h"

#include <cstring>

namespace {
constexpr quint8 kFin = 0x80;
constexpr quint8 kRsv = 0x70;
constexpr quint8 kOpcode = 0x0f;
constexpr quint8 kMaskBit = 0x80;
enum : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xa };

// The length of the UTF-8 sequence that lead begins; 0 when no valid sequence begins with it.
int sequenceLength(uchar lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

// Whether second may follow lead in a valid sequence (no overlong form, no surrogate, nothing
// above U+10FFFF); second is a continuation byte.
bool validSecond(uchar lead, uchar second)
{
    switch (lead) {
    case 0xe0:
        return second >= 0xa0;
    case 0xed:
        return second <= 0x9f;
    case 0xf0:
        return second >= 0x90;
    case 0xf4:
        return second <= 0x8f;
    default:
        return true;
    }
}

// XORs data with the mask key, the key's first byte on data's first: masks and unmasks alike.
void applyMask(char *data, qsizetype size, const char *key)
{
    if (!key[0] && !key[1] && !key[2] && !key[3])
        return;
    char pattern[8];
    std::memcpy(pattern, key, 4);
    std::memcpy(pattern + 4, key, 4);
    quint64 word;
    std::memcpy(&word, pattern, 8);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i)
        data[i] ^= key[i & 3];
}

// One client frame: first byte, length header, key, then payload (unmasked) masked with key.
void appendFrame(QByteArray &out, quint8 first, const QByteArray &payload, const char *key)
{
    out += clientFrameHeader(first, quint64(payload.size()), key);
    const qsizetype at = out.size();
    out += payload;
    applyMask(out.data() + at, payload.size(), key);
}
} // namespace

QByteArray clientFrameHeader(quint8 first, quint64 length, const char *maskKey)
{
    QByteArray header;
    header.reserve(14);
    header += char(first);
    if (length < 126) {
        header += char(kMaskBit | length);
    } else if (length <= 0xffff) {
        header += char(kMaskBit | 126);
        header += char(length >> 8);
        header += char(length & 0xff);
    } else {
        header += char(kMaskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += char((length >> shift) & 0xff);
    }
    header.append(maskKey, 4);
    return header;
}

int FrameMender::unfinishedTail(const char *text, qsizetype size)
{
    for (int back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = uchar(text[size - back]);
        if ((byte & 0xc0) == 0x80)
            continue; // a continuation byte: the sequence began further back
        const int length = sequenceLength(byte);
        if (length <= back)
            return 0; // whole, or no valid start
        if (back >= 2 && !validSecond(byte, uchar(text[size - back + 1])))
            return 0;
        return back;
    }
    return 0;
}

QByteArray FrameMender::feed(const QByteArray &chunk)
{
    if (passThrough)
        return chunk;
    if (refusedUnmasked)
        return QByteArray();
    if (pending.isEmpty())
        pending = chunk;
    else
        pending += chunk;
    QByteArray out;
    qsizetype pos = 0;
    while (takeFrame(pos, out)) {
    }
    if (!passThrough && !refusedUnmasked)
        pending.remove(0, pos);
    return out;
}

void FrameMender::refuse()
{
    // Nothing of the frame goes on, nor anything after it; what was taken off a frame before it
    // belongs to a message that never ends.
    carry.clear();
    pending.clear();
    refusedUnmasked = true;
}

void FrameMender::startPassingThrough(qsizetype pos, QByteArray &out)
{
    // The frame at pos fails the connection by its header: what was taken off a frame before it
    // belongs to a message that never ends.
    carry.clear();
    out.append(pending.constData() + pos, pending.size() - pos);
    pending.clear();
    passThrough = true;
}

bool FrameMender::takeFrame(qsizetype &pos, QByteArray &out)
{
    const qsizetype available = pending.size() - pos;
    if (available < 2)
        return false;
    const auto *bytes = reinterpret_cast<const uchar *>(pending.constData() + pos);
    const quint8 first = bytes[0];
    const bool final = first & kFin;
    const quint8 opcode = first & kOpcode;
    const bool control = opcode >= Close;
    quint64 length = bytes[1] & 0x7f;
    const bool known = opcode == Continuation || opcode == Text || opcode == Binary ||
                       opcode == Close || opcode == Ping || opcode == Pong;
    const bool inMessage = inText || inBinary;
    if ((first & kRsv) || !known || (control && (!final || length > 125)) ||
        (opcode == Continuation && !inMessage) ||
        ((opcode == Text || opcode == Binary) && inMessage)) {
        startPassingThrough(pos, out);
        return false;
    }
    if (!(bytes[1] & kMaskBit)) {
        refuse();
        return false;
    }
    const qsizetype headerSize = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
    if (available < headerSize)
        return false;
    if (length == 126) {
        length = quint64(bytes[2]) << 8 | bytes[3];
        if (length < 126) {
            startPassingThrough(pos, out);
            return false;
        }
    } else if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = length << 8 | bytes[i];
        if ((length >> 63) || length <= 0xffff) {
            startPassingThrough(pos, out);
            return false;
        }
    }
    if (length > maxFrame) {
        startPassingThrough(pos, out);
        return false;
    }
    if (quint64(available - headerSize) < length)
        return false;

    const char *frame = pending.constData() + pos;
    const char *key = frame + headerSize - 4;
    const char *payload = frame + headerSize;
    const auto size = qsizetype(length);
    const qsizetype frameSize = headerSize + size;
    pos += frameSize;
    const bool text = opcode == Text || (opcode == Continuation && inText);
    if (!text) {
        if (!control)
            inBinary = !final;
        out.append(frame, frameSize);
        return true;
    }
    inText = !final;

    if (carry.isEmpty()) {
        if (final) {
            out.append(frame, frameSize);
            return true;
        }
        // Only the last bytes need unmasking to see whether a character goes on.
        char tail[3];
        const int tailSize = int(qMin<qsizetype>(3, size));
        for (int i = 0; i < tailSize; ++i)
            tail[i] = payload[size - tailSize + i] ^ key[(size - tailSize + i) & 3];
        const int moved = unfinishedTail(tail, tailSize);
        if (moved == 0) {
            out.append(frame, frameSize);
            return true;
        }
        carry = QByteArray(tail + tailSize - moved, moved);
        // The bytes that stay keep their places, so their mask holds as it is.
        out += clientFrameHeader(first, quint64(size - moved), key);
        out.append(payload, size - moved);
        return true;
    }

    // A continuation of text, with the start of a character before its own bytes.
    QByteArray plain = carry;
    const int lead = sequenceLength(uchar(carry[0]));
    carry.clear();
    const qsizetype at = plain.size();
    plain.append(payload, size);
    applyMask(plain.data() + at, size, key);
    if (!final) {
        const int moved = unfinishedTail(plain.constData(), plain.size());
        carry = plain.right(moved);
        plain.chop(moved);
    }
    if (quint64(plain.size()) > maxFrame) {
        // The moved bytes would take the frame over the bound: the character they begin goes in a
        // frame of its own, the rest in another, so that neither is longer than the client's.
        appendFrame(out, Continuation, plain.left(lead), key);
        appendFrame(out, first, plain.mid(lead), key);
        return true;
    }
    appendFrame(out, first, plain, key);
    return true;
}
