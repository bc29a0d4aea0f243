#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QtGlobal>

class QTcpServer;
class QTcpSocket;
class QSocketNotifier;
class QTimer;
class QWebSocket;

// What the server sets on its pages' TCP sockets beneath the WebSocket layer, and on the sockets
// it listens on.

// Every write goes out at once. A reply is small and often followed by another (the image right
// behind "TavoOK", an ink message behind the last): with Nagle's algorithm the second waits for
// the page's acknowledgement of the first, which a page's kernel delays by up to 40 ms.
void setLowDelay(QTcpSocket *socket);
// Whether the kernel holds the socket descriptor at no delay (TCP_NODELAY).
bool hasLowDelay(qintptr descriptor);

// The longest listen backlog this system allows: net.core.somaxconn of this network namespace;
// -1 where it cannot be read.
int systemListenBacklog();
// Gives the listening socket descriptor the longest backlog the system allows (the kernel caps
// what it is asked for at net.core.somaxconn), in place of the one the toolkit chose (50 on
// Qt 5.15 and Qt 6, whose QTcpServer takes no other before 6.3): a burst of connections from
// other programs must not fill the queue that the signer's pages wait in. False on failure.
bool widenListenBacklog(qintptr descriptor);
// The backlog the listening socket descriptor has now, as the kernel reports it; -1 if unknown.
int listenBacklog(qintptr descriptor);

// The sockets server accepted (or was handed) since the newest one that carries mark, oldest
// first: a server's children are in the order they came, so each connection costs the same
// however many are held. Marks none of them.
QList<QTcpSocket *> socketsSinceMarked(const QTcpServer *server, const char *mark);

// The QTcpSocket of server's that carries webSocket (the QWebSocket does not show its own): the
// accepted socket with the same two ends. Null if none.
QTcpSocket *tcpSocketOf(QTcpServer *server, const QWebSocket *webSocket);

// A refused page stays open until it leaves, but what it sends is neither parsed nor answered.
// Its QTcpSocket reads at most one byte into its buffer and then stops asking the kernel, and it
// signals nothing (its signals are the WebSocket layer's only way to learn of data). The hold
// watches the connection itself: when it becomes readable, it looks whether the page has hung up
// (POLLRDHUP, which a closed peer sets however much it left unread) and otherwise reads and
// drops at most kDrainBytes of what the page sent, then waits kCheckMs before it looks again. So
// a page that leaves is seen to go at once, or after at most the few megabytes a flood left in
// the kernels, a flood costs the service at most kDrainBytes every kCheckMs, and the kernel's
// receive window holds the page back. Once it has gone, the socket is let go and aborted, so that
// it ends as every other one does, disconnected and then deleted. A child of the socket's
// QWebSocket.
class RefusedHold : public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckMs = 200;
    static constexpr qint64 kDrainBytes = 256 * 1024;
    // Bytes the socket's buffer takes while held.
    static constexpr qint64 kHeldReadBytes = 1;

    RefusedHold(QWebSocket *webSocket, QTcpSocket *socket);
    ~RefusedHold() override;

    // The socket reads and signals again as before the hold, and what it buffered is read: for
    // a close of the server's own (what follows a drained part is no whole frame, and the
    // WebSocket layer ends the connection on it). Once only; the hold ends.
    void release();
    bool holding() const { return held; }

    // The hold of webSocket, if it has one.
    static RefusedHold *of(const QWebSocket *webSocket);

private:
    void readable();
    void tick();

    QPointer<QTcpSocket> socket; // the server's, which may delete it first
    int watched = -1;            // a descriptor of the connection of the hold's own
    QSocketNotifier *notifier = nullptr;
    QTimer *timer;
    qint64 readBufferBefore;
    bool held = true;
    bool placeholder = false; // the buffer holds a byte of the hold's own
};
