#include "web/framemendtap.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

FrameMendTap::FrameMendTap(QTcpSocket *tcpSocket, quint64 maxFrameBytes)
    : QObject(tcpSocket), socket(tcpSocket), frames(maxFrameBytes), frameWait(new QTimer(this))
{
    frameWait->setSingleShot(true);
    frameWait->setInterval(kFrameWaitMs);
    connect(frameWait, &QTimer::timeout, this, [this] {
        if (webSocket)
            webSocket->close(QWebSocketProtocol::CloseCodeGoingAway,
                             QString::fromLatin1(kFrameWaitCloseReason));
    });
    head = connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (active)
            mend();
        else
            beforeHandshake();
    });
}

void FrameMendTap::handshakeDone(QTcpServer *server, QWebSocket *done)
{
    // The QWebSocket keeps its QTcpSocket to itself: the two ends tell which one it is.
    for (QTcpSocket *s :
         server->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (s->peerPort() != done->peerPort() || s->localPort() != done->localPort() ||
            s->peerAddress() != done->peerAddress() || s->localAddress() != done->localAddress())
            continue;
        if (auto *tap = s->findChild<FrameMendTap *>(QString(), Qt::FindDirectChildrenOnly))
            tap->begin(done);
        return;
    }
}

void FrameMendTap::beforeHandshake()
{
    // Qt takes the request from the read buffer, up to the first "\r\n\r\n", from a queued call:
    // each arrival is a readyRead of its own, and this runs first. Anything behind the request is
    // taken out here, so that Qt finds the request alone.
    if (requestBytes == 0) {
        const int end = socket->peek(socket->bytesAvailable()).indexOf("\r\n\r\n");
        if (end < 0)
            return;
        requestBytes = end + 4;
    }
    if (socket->bytesAvailable() <= requestBytes)
        return;
    if (bufferCap < 0)
        bufferCap = socket->readBufferSize();
    const QByteArray all = socket->readAll();
    early += all.mid(requestBytes);
    putBack(all.left(requestBytes));
    // The request and what is held within the buffer's size: the rest waits in the kernel.
    if (bufferCap > 0)
        socket->setReadBufferSize(qMax(requestBytes, bufferCap - qint64(early.size())));
}

void FrameMendTap::begin(QWebSocket *done)
{
    if (active)
        return;
    active = true;
    webSocket = done;
    if (bufferCap >= 0)
        socket->setReadBufferSize(bufferCap);
    // After Qt's processData (queued as Qt 5's is, direct as Qt 6's): what it leaves is the tap's
    // output, not the client's.
    tail = connect(
        socket, &QTcpSocket::readyRead, this,
        [this] {
            unread = socket->bytesAvailable();
            if (frames.refused())
                refuse();
        },
        kQtReadsQueued ? Qt::QueuedConnection : Qt::DirectConnection);
    if (early.isEmpty())
        return; // what comes next is mended at its readyRead
    // Qt has read nothing since the request: the buffer holds only what came after the held
    // bytes.
    const QByteArray held = early + socket->readAll();
    early.clear();
    handOver(frames.feed(held));
    // Read from the event loop, once the server has connected to the socket and bounded it.
    QTimer::singleShot(0, this, [this] {
        if (socket->bytesAvailable() > 0 || frames.refused())
            emit socket->readyRead();
    });
}

void FrameMendTap::mend()
{
    if (socket->bytesAvailable() <= unread)
        return;
    const QByteArray all = socket->readAll();
    handOver(all.left(unread) + frames.feed(all.mid(unread)));
}

void FrameMendTap::handOver(const QByteArray &mended)
{
    putBack(mended);
    unread = mended.size();
    waitForRest();
    if (frames.passingThrough()) {
        // From now on Qt reads what the client sent as it came.
        disconnect(head);
        disconnect(tail);
    }
}

void FrameMendTap::refuse()
{
    // Qt has read the frames that came before the unmasked one: the connection fails now.
    // QWebSocket::close sends the close frame and closes the socket; what the client sends
    // meanwhile the mender keeps from Qt.
    if (refusing)
        return;
    refusing = true;
    frameWait->stop();
    if (webSocket)
        webSocket->close(QWebSocketProtocol::CloseCodeProtocolError,
                         QString::fromLatin1(kUnmaskedFrameCloseReason));
}

void FrameMendTap::putBack(const QByteArray &bytes)
{
    const char *data = bytes.constData();
    for (qsizetype i = bytes.size(); i-- > 0;)
        socket->ungetChar(data[i]);
}

void FrameMendTap::waitForRest()
{
    // As Qt's own wait: from the last bytes that came, while a frame is unfinished.
    if (frames.holdsUnfinishedFrame() && !frames.passingThrough())
        frameWait->start();
    else
        frameWait->stop();
}
