#pragma once

#include "web/framemender.h"

#include <QObject>
#include <QPointer>

class QTcpServer;
class QTimer;
class QTcpSocket;
class QWebSocket;

// Puts a FrameMender between an accepted connection's QTcpSocket and the QWebSocket that Qt makes
// of it, so that Qt reads the client's frames mended (see FrameMender), on Qt 5 and Qt 6 alike.
// Mending is what Qt 6 needs (Qt 5.15 decodes a text message with one decoder state across its
// frames, qwebsocketdataprocessor.cpp in 5.15.8, and takes a frame that ends inside a character
// as it is: mended, it reads the same text). What both need is the mender's reading of each
// frame's header: neither Qt refuses an unmasked client frame, which a server must fail the
// connection for (RFC 6455 section 5.1). On one, the tap lets Qt read the frames before it, then
// closes with 1002 kUnmaskedFrameCloseReason; nothing of the frame reaches Qt.
//
// How it gets in front, with public API only, as Qt 6.4.2 and 6.8.0 do it (qtwebsockets,
// src/websockets):
// - QWebSocketServerPrivate::handleConnection (qwebsocketserver_p.cpp:543-545 in both) connects
//   the accepted QTcpSocket's readyRead to handshakeReceived with Qt::QueuedConnection; that
//   takes the request up to the first "\r\n\r\n" from the read buffer (peek, indexOf, skip:
//   :452-483), writes the 101 answer (:508) and makes the QWebSocket (upgradeFrom, :512), whose
//   constructor connects readyRead to QWebSocketPrivate::processData directly, not queued
//   (makeConnections, qwebsocket_p.cpp:647 in 6.4.2, :660 in 6.8.0), and then newConnection is
//   emitted (qwebsocketserver_p.cpp:518), on which ChatServer takes the socket. The tap connects
//   to readyRead when the socket is accepted, before any of that, and Qt calls the slots of one
//   signal in the order they were connected: on each readyRead the tap runs before processData.
// - processData (qwebsocket_p.cpp:1179 in 6.4.2, :1306 in 6.8.0) calls the data processor while
//   the socket has bytes available; QWebSocketDataProcessor::process reads frame after frame
//   (qwebsocketdataprocessor.cpp:122 / :141), keeping a partly read frame in its own state, and
//   decodes each text frame on its own with a stateless decoder (:50, :167 / :186), closing
//   with 1007 "Invalid UTF-8 code encountered." (:171 / :190) when a frame ends inside a
//   character. So the tap reads all the socket holds, feeds the mender, and puts what it gives
//   back in front of the read buffer (QIODevice::ungetChar, last byte first): processData then
//   reads whole, mended frames, and nothing of a frame still unfinished.
// - A second slot, connected once the QWebSocket exists (so after processData), notes what Qt
//   left unread, so that the tap never feeds the mender its own output twice; Qt reads all that
//   is whole, so it is 0 in practice. Qt 5.15 connects processData queued instead
//   (qwebsocket_p.cpp:603-604 in 5.15.8) and reads only after every slot of readyRead has run:
//   there the second slot is queued too, and runs right after processData (posted events come
//   in order); until then what the tap put back counts as unread. The same holds for the
//   handshake, which Qt 5 reads from a queued slot as Qt 6 does (qwebsocketserver_p.cpp:527 in
//   5.15.8), and for the readyRead its QWebSocket emits when bytes wait (qwebsocket_p.cpp:647).
// - An unmasked frame: the mender gives on the frames before it and nothing more; the second
//   slot, once Qt has read those, closes the QWebSocket with 1002 (Qt sends the close frame and
//   closes the socket).
// - Mending starts once ChatServer is handed the QWebSocket (handshakeDone). Up to then Qt reads
//   the handshake only: bytes a client sends behind its request, before the 101 answer, are the
//   tap's to hold. Qt 6 would read them inside the QWebSocket's constructor (makeConnections emits
//   readyRead itself when bytes are waiting, qwebsocket_p.cpp:699 / :712), before upgradeFrom
//   turns masking off (qwebsocket_p.cpp:367 / :378) and before ChatServer has connected to the
//   socket or set its bounds: a message there would be lost, and a faulty frame answered with
//   a masked close frame, which a server never sends (RFC 6455 section 5.1). So at each
//   readyRead before the handshake, once the request's end is in, the tap takes everything
//   behind it out of the read buffer (and puts the request back); once handed over, it mends
//   what it holds, puts it in front of the read buffer and has Qt read it from the event loop,
//   after ChatServer's own set-up, as Qt 5 reads it (its processData is queued). What it holds
//   and the request together stay within the read buffer's size when the tap first holds
//   something (ChatServer::kMaxHandshakeBytes): the buffer is narrowed as the tap holds more,
//   and the rest stays in the kernel.
// - A frame the client leaves unfinished stays with the mender, where Qt's own wait for the rest
//   of a frame (5 s, restarted at each readyRead: qwebsocketdataprocessor.cpp:128 / :147) never
//   starts. So the tap waits as Qt does: kFrameWaitMs after the last bytes came with a frame
//   still unfinished it closes the QWebSocket with Qt's own code and reason (1001, "Timeout when
//   reading data from socket."), as Qt 5's wait does (qwebsocketdataprocessor.cpp:92, :168 in
//   5.15.8).
// - Its cost is mostly the putting back, a byte at a time (QIODevice has no other public way):
//   some 11 to 17 ns a byte, 25 to 37 ms for a message at the 2 MiB bound (Qt 5 and Qt 6 alike),
//   against about 1 ms for the mender itself (bench/bench_framemend); a page's commands are a
//   few dozen bytes.
class FrameMendTap : public QObject
{
    Q_OBJECT

public:
    // Watches socket from its acceptance on; a child of it. maxFrameBytes: the longest frame
    // the server takes.
    FrameMendTap(QTcpSocket *socket, quint64 maxFrameBytes);

    // Qt's wait for the rest of an unfinished frame, which the tap keeps in its place, and Qt's
    // reason for the 1001 it closes with.
    static constexpr int kFrameWaitMs = 5000;
    static constexpr char kFrameWaitCloseReason[] = "Timeout when reading data from socket.";
    // The reason of the 1002 that an unmasked frame gets.
    static constexpr char kUnmaskedFrameCloseReason[] = "unmasked frame";
    // Qt reads the socket from a queued call (Qt 5) or within readyRead (Qt 6).
    static constexpr bool kQtReadsQueued = QT_VERSION < QT_VERSION_CHECK(6, 0, 0);

    // The QWebSocketServer has handed over webSocket: the tap of the socket of server's
    // QTcpServer with the same two ends begins to mend, first what it held since the request.
    static void handshakeDone(QTcpServer *server, QWebSocket *webSocket);

    bool mending() const { return active; }
    const FrameMender &mender() const { return frames; }
    // Bytes the client sent behind its request that the tap holds until the handover.
    qsizetype heldEarly() const { return early.size(); }

private:
    void begin(QWebSocket *webSocket);
    void beforeHandshake();
    void mend();
    // Puts the mended bytes back for Qt to read, and lets Qt read the socket itself once the
    // reader passes everything through.
    void handOver(const QByteArray &mended);
    // Puts bytes in front of the read buffer, for Qt to read next.
    void putBack(const QByteArray &bytes);
    void waitForRest();
    // Fails the connection for an unmasked frame, once Qt has read what came before it.
    void refuse();

    QTcpSocket *socket;
    FrameMender frames;
    QPointer<QWebSocket> webSocket; // once handed over
    QTimer *frameWait;
    QMetaObject::Connection head, tail;
    qint64 unread = 0;       // of the tap's own output, left in the read buffer by Qt
    bool active = false;     // mending
    qint64 requestBytes = 0; // the request's length, once its end is in the read buffer
    QByteArray early;        // what came behind the request, before the handover
    qint64 bufferCap = -1;   // the read buffer's size when the tap first held bytes
    bool refusing = false;   // closed for an unmasked frame
};
