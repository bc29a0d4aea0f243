#include "web/handshakecap.h"

#include "web/peerowner.h"

#include <QDateTime>
#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

bool HandshakeCount::admit(qint64 user)
{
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
    // Accepted sockets are the QTcpServer's children until their handshake completes.
    for (QTcpSocket *socket :
         tcp->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (pending.contains(socket) || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        const std::optional<uint> owner = ownerOf(socket);
        const qint64 user = owner ? qint64(*owner) : HandshakeCount::kUnknown;
        if (!counter.admit(user)) {
            ++refusedCount;
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            if (lastToldMs < 0 || now - lastToldMs >= 1000) {
                qDebug().noquote()
                    << QStringLiteral("closed a connection beyond the unfinished handshakes a "
                                      "user may hold (%1 of user %2; %3 refused so far)")
                           .arg(counter.held(user))
                           .arg(owner ? QString::number(*owner) : QStringLiteral("unknown"))
                           .arg(refusedCount);
                lastToldMs = now;
            }
            socket->abort();
            socket->deleteLater();
            continue;
        }
        pending.insert(socket, Pending{user, socket});
        connect(socket, &QObject::destroyed, this, [this](QObject *gone) { release(gone); });
        connect(socket, &QAbstractSocket::disconnected, this,
                [this, socket] { release(socket); });
    }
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
