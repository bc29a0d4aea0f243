#pragma once

#include <QByteArray>
#include <QtGlobal>

// RFC 6455 checks a text message's UTF-8 over the whole message: a frame of it may end inside a
// character (section 5.6; section 8.1 fails the connection only once the message as a whole is
// invalid). Qt 6's WebSocket code decodes each frame on its own and closes with 1007 when one
// ends inside a character; Qt 5.15 takes such a message.
//
// FrameMender rewrites the frames a client sends, after the opening handshake, so that no
// non-final frame of a text message ends inside a character: the 1 to 3 bytes of an unfinished
// character at the end of a frame move to the front of the message's next frame. The message's
// text stays the same, byte for byte. It is fed the bytes as they arrive, in chunks of any size,
// and gives back whole frames only, holding back at most one unfinished frame (and at most 3
// bytes of an unfinished character).
//
// - Client frames are masked: a changed frame is unmasked, its bytes moved, re-masked with its
//   own key and given a new length header (7-bit, 16-bit or 64-bit, whichever its new length
//   needs). A frame it does not change goes on as it came.
// - A frame that comes unmasked, which a server must refuse (RFC 6455 section 5.1) and Qt takes
//   (5.15 and 6 alike), stops it (refused()): the frames before it are given on, nothing of it
//   or after it is, and bytes of a character moved out of a frame before are dropped. The
//   connection is to be failed with 1002 once the receiver has read what was given.
// - Control frames (which may come between the frames of a message) and binary messages go on
//   unchanged.
// - Bytes that cannot start a character are left where they are: invalid UTF-8 stays invalid.
// - Anything it does not understand (RSV bits set, an unknown opcode, a length form longer than
//   needed or with its top bit set, a frame longer than maxFrameBytes, a control frame that is
//   fragmented or longer than 125 bytes, a continuation with nothing to continue, a new data
//   frame in the middle of a message) makes it give everything on unchanged from that frame on,
//   so that the receiver answers it as it would without the mender. Each of these is a fault the
//   receiver sees in the frame's header and fails the connection for (1002; 1009 for the
//   length), so bytes of a character it had moved out of a frame before are dropped: given on in
//   a frame of their own, they would be a frame that ends inside a character, which Qt 6 answers
//   with 1007 before it reads the fault.
class FrameMender
{
public:
    explicit FrameMender(quint64 maxFrameBytes) : maxFrame(maxFrameBytes) {}

    // The next bytes from the client; returns the bytes to hand on.
    QByteArray feed(const QByteArray &chunk);

    // True once it passes everything on as it comes.
    bool passingThrough() const { return passThrough; }
    // True once an unmasked frame came: from then on it gives nothing on.
    bool refused() const { return refusedUnmasked; }
    // Bytes held back: of an unfinished frame, and of a character moved on to the next frame.
    qsizetype heldBytes() const { return pending.size() + carry.size(); }
    // True while it holds the start of a frame whose last byte has not come.
    bool holdsUnfinishedFrame() const { return !pending.isEmpty(); }

    // How many bytes at the end of text (0 to 3) begin a character that text does not finish.
    // 0 when text ends on a whole character, or its end cannot begin any valid character.
    static int unfinishedTail(const char *text, qsizetype size);

private:
    // Parses one frame of pending at pos; false when it is not whole yet or when the mender has
    // just begun to pass through.
    bool takeFrame(qsizetype &pos, QByteArray &out);
    void startPassingThrough(qsizetype pos, QByteArray &out);
    void refuse();

    quint64 maxFrame;
    QByteArray pending;    // bytes of frames not yet whole
    QByteArray carry;      // unmasked: the start of a character, for the next text continuation
    bool inText = false;   // a text message has begun and not ended
    bool inBinary = false; // likewise a binary message
    bool passThrough = false;
    bool refusedUnmasked = false;
};

// The length header of a client frame (its first two bytes' length part, the extended length, the
// mask key) for a payload of length bytes; first is the frame's first byte.
QByteArray clientFrameHeader(quint8 first, quint64 length, const char *maskKey);
