#pragma once

#include <QHash>
#include <QObject>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocket;

// How many connections whose opening handshake is not complete each local user may hold. The
// server reads at most 64 KiB of each (ChatServer::kMaxHandshakeBytes) until Qt's 10 s time-out,
// so without a cap on their number one user's program could make it hold hundreds of MiB, and
// other users' pages wait behind them.
//
// The counting itself, plain: who holds how many, and whether one more may be held.
class HandshakeCount
{
public:
    // Per user; kMaxPerUser x 64 KiB = 2 MiB. Above the 24 connections the server holds at once
    // (ChatServer::kMaxConnections), so that a user's pages opened together are never dropped
    // for their number.
    static constexpr int kMaxPerUser = 32;
    // All users but the service's own together (another user's refused pages, root's, ones whose
    // user cannot be found), so that they cannot hold more than 4 MiB between them, and never
    // take a place of the service's own user's pages.
    static constexpr int kMaxOthers = 64;
    // The key of connections whose user cannot be found.
    static constexpr qint64 kUnknown = -1;

    explicit HandshakeCount(uint serviceUid) : own(serviceUid) {}

    // Whether a new unfinished handshake of user (kUnknown: not found) may be held; when it may,
    // it is counted.
    bool admit(qint64 user);
    // Whether user holds as many as one user may.
    bool userFull(qint64 user) const { return count.value(user) >= kMaxPerUser; }
    // One of user's handshakes is complete or gone.
    void release(qint64 user);
    int held(qint64 user) const { return count.value(user); }
    int heldByOthers() const { return others; }

private:
    uint own;
    QHash<qint64, int> count;
    int others = 0;
};

// The same on a QTcpServer (the one inside a QWebSocketServer): each connection it accepts is
// counted for its peer's user until handshakeDone() is called for the QWebSocket that the
// QWebSocketServer made of it, or it is gone. A user's new connection beyond their 32 takes the
// place of their oldest unfinished one, which is aborted (so a user's own new page gets in
// past their stuck ones); one beyond the 64 of all other users together is aborted itself. Each
// is told with a debug line, the first in each second. (Qt keeps an upgraded socket a child of the
// QTcpServer, and tells of the upgrade only through the QWebSocketServer's pending connections, so
// the server that takes them says so.) Lives on the server's thread.
class HandshakeCap : public QObject
{
    Q_OBJECT

public:
    using OwnerOf = std::function<std::optional<uint>(QTcpSocket *)>;
    // ownerOf: the user of the socket's other end (peerOwner() when not given).
    HandshakeCap(QTcpServer *server, uint serviceUid, OwnerOf ownerOf = OwnerOf());

    // The QWebSocketServer has handed over socket (nextPendingConnection): its handshake is
    // complete, and it holds no place any more.
    void handshakeDone(const QWebSocket *socket);

    const HandshakeCount &counts() const { return counter; }
    // Connections aborted so far for the caps, in all.
    int dropped() const { return droppedCount; }

private:
    void accepted();
    void release(QObject *socket);
    void drop(QTcpSocket *socket, qint64 user, const char *why);

    QTcpServer *tcp;
    OwnerOf ownerOf;
    HandshakeCount counter;
    struct Pending
    {
        qint64 user;
        QTcpSocket *socket;
        quint64 order; // of acceptance
    };
    QHash<QObject *, Pending> pending; // counted socket -> its user
    int droppedCount = 0;
    quint64 accepts = 0;
    qint64 lastToldMs = -1;
};
