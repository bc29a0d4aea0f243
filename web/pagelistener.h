#pragma once

#include <QTcpServer>

class QTcpSocket;

// The server's listening socket on one address, which accepts a few connections at a time.
//
// Qt's QTcpServer takes every connection the kernel has queued in one pass of the event loop,
// however many there are, and the WebSocket server behind it takes each up at once: another
// program's connect flood (thousands a second) held the main thread for as long as it lasted,
// and the active page's ink and replies waited behind it. This one accepts at most kBatch in a
// pass and hands them on (accepted) in the next; the rest wait in the kernel's listen queue,
// which its backlog bounds, until the pass after. So whatever else is due on the main thread (the
// pages already connected, the pad's events) runs between two batches, and a flood holds no more
// of the service's memory than a batch of sockets beyond those handed on.
class PageListener : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int kBatch = 8;

    explicit PageListener(QObject *parent = nullptr);

    // Batches handed on so far, in all.
    quint64 batches() const { return batchCount; }

signals:
    // A connection accepted, connected, of no parent: the receiver takes it.
    void accepted(QTcpSocket *socket);

private:
    void schedule();
    void handOn();

    bool scheduled = false;
    quint64 batchCount = 0;
};
