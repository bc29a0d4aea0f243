#include "web/framemendtap.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

FrameMendTap::FrameMendTap(QTcpSocket *tcpSocket, quint64 maxFrameBytes)
    : QObject(tcpSocket), socket(tcpSocket), frames(maxFrameBytes)
{
    head = connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (active)
            mend();
        else
            beforeHandshake();
    });
}

void FrameMendTap::handshakeDone(QTcpServer *server, const QWebSocket *done)
{
    // The QWebSocket keeps its QTcpSocket to itself: the two ends tell which one it is.
    for (QTcpSocket *s : server->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (s->peerPort() != done->peerPort() || s->localPort() != done->localPort() ||
            s->peerAddress() != done->peerAddress() || s->localAddress() != done->localAddress())
            continue;
        if (auto *tap = s->findChild<FrameMendTap *>(QString(), Qt::FindDirectChildrenOnly))
            tap->begin();
        return;
    }
}

void FrameMendTap::beforeHandshake()
{
    if (earlyFrames)
        return;
    // Nothing is taken from the buffer before the handshake: Qt takes the request from it, up to
    // the first "\r\n\r\n", and nothing else does. Once that is in, only its length counts:
    // anything beyond it came before the answer (each arrival is a readyRead of its own).
    if (requestBytes > 0) {
        earlyFrames = socket->bytesAvailable() > requestBytes;
        return;
    }
    const QByteArray held = socket->peek(socket->bytesAvailable());
    const int end = held.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    requestBytes = end + 4;
    earlyFrames = held.size() > requestBytes;
}

void FrameMendTap::begin()
{
    if (active || earlyFrames) {
        disconnect(head);
        return;
    }
    active = true;
    // After Qt's processData: what it leaves is the tap's output, not the client's.
    tail = connect(socket, &QTcpSocket::readyRead, this,
                   [this] { unread = socket->bytesAvailable(); });
    // Anything already waiting is the client's, unread by Qt: the next readyRead mends it.
}

void FrameMendTap::mend()
{
    if (socket->bytesAvailable() <= unread)
        return;
    const QByteArray all = socket->readAll();
    const QByteArray mended = all.left(unread) + frames.feed(all.mid(unread));
    const char *bytes = mended.constData();
    for (qsizetype i = mended.size(); i-- > 0;)
        socket->ungetChar(bytes[i]);
    unread = mended.size();
    if (frames.passingThrough()) {
        // From now on Qt reads what the client sent as it came.
        disconnect(head);
        disconnect(tail);
    }
}
