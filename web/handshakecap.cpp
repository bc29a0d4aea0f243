/*
 * Limits how many accepted sockets may sit with an unfinished handshake, counted by user. On
 * newConnection, accepted() finds the user at the other end, drops that user's oldest entry if
 * they are full, then asks the counter for a place. An admitted socket goes into pending, and
 * release() gives its place back when the handshake completes or the socket disconnects or is
 * destroyed. The counter and pending must change together, since each entry stands for one counted
 * place.
 */
#include "web/handshakecap.h"

#include "web/pagesockets.h"
#include "web/peerowner.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <utility>

// Both limits are checked before either count changes, so a refusal leaves nothing to undo. With
// two other users holding 32 each, a third is refused at others = 64, while the service's own user
// still gets in.
bool HandshakeCount::admit(qint64 user)
{
    // Widened to qint64, no uid can equal kUnknown (-1), so unknown users count among the others.
    const bool other = user != qint64(own);
    if (count.value(user) >= kMaxPerUser || (other && others >= kMaxOthers))
        return false;
    ++count[user];
    if (other)
        ++others;
    return true;
}

void HandshakeCount::release(qint64 user)
{
    auto it = count.find(user);
    if (it == count.end())
        return;
    if (--*it <= 0)
        count.erase(it);
    if (user != qint64(own) && others > 0)
        --others;
}

HandshakeCap::HandshakeCap(QTcpServer *server, uint serviceUid, OwnerOf owner)
    : QObject(server), tcp(server), ownerOf(std::move(owner)), counter(serviceUid)
{
    if (!ownerOf)
        ownerOf = [](QTcpSocket *s) {
            return peerOwner(s->peerAddress(), s->peerPort(), s->localAddress(), s->localPort());
        };
    connect(tcp, &QTcpServer::newConnection, this, &HandshakeCap::accepted);
}

void HandshakeCap::accepted()
{
    // Accepted sockets are the QTcpServer's children, and stay so after their handshake (the
    // QWebSocket made of one does not take it as a child): each is counted once, at the first
    // newConnection after its acceptance, and never again once its handshake is done.
    const char *seen = "padx42HandshakeSeen";
    for (QTcpSocket *socket : socketsSinceMarked(tcp, seen)) {
        if (socket->state() != QAbstractSocket::ConnectedState)
            continue;
        socket->setProperty(seen, true);
        const std::optional<uint> owner = ownerOf(socket);
        const qint64 user = owner ? qint64(*owner) : HandshakeCount::kUnknown;
        if (counter.userFull(user)) {
            QTcpSocket *oldest = nullptr;
            quint64 first = 0;
            for (const Pending &p : std::as_const(pending))
                if (p.user == user && (!oldest || p.order < first)) {
                    oldest = p.socket;
                    first = p.order;
                }
            // The drop frees its place at once (32 becomes 31), so admit() below succeeds.
            if (oldest)
                drop(oldest, user, "its oldest unfinished handshake, for a newer one");
        }
        if (!counter.admit(user)) {
            drop(socket, user, "one beyond the unfinished handshakes of other users");
            continue;
        }
        pending.insert(socket, Pending{user, socket, ++accepts});
        // Both signals may come for one socket; the second finds no entry. By the time of
        // destroyed only the QObject part is left, so release() reads the user from pending.
        connect(socket, &QObject::destroyed, this, [this](QObject *gone) { release(gone); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { release(socket); });
    }
}

void HandshakeCap::drop(QTcpSocket *socket, qint64 user, const char *why)
{
    ++droppedCount;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Drops within the same second go untold but still raise the total that the next message
    // gives.
    if (lastToldMs < 0 || now - lastToldMs >= 1000) {
        qDebug().noquote() << QStringLiteral("closed a connection of user %1 whose handshake was "
                                             "not complete: %2 (%3 so far)")
                                  .arg(user == HandshakeCount::kUnknown ? QStringLiteral("unknown")
                                                                        : QString::number(user))
                                  .arg(QLatin1String(why))
                                  .arg(droppedCount);
        lastToldMs = now;
    }
    // Released before abort(), which can emit disconnected and so call release() again; that call
    // then finds nothing.
    release(socket);
    socket->abort();
    socket->deleteLater();
}

void HandshakeCap::handshakeDone(const QWebSocket *done)
{
    // The QWebSocket keeps its QTcpSocket to itself: the two ends tell which one it is.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        const QTcpSocket *s = it->socket;
        if (s->peerPort() == done->peerPort() && s->localPort() == done->localPort() &&
            s->peerAddress() == done->peerAddress() && s->localAddress() == done->localAddress()) {
            release(it.key());
            return;
        }
    }
}

void HandshakeCap::release(QObject *socket)
{
    const auto it = pending.find(socket);
    if (it == pending.end())
        return;
    counter.release(it->user);
    pending.erase(it);
}
