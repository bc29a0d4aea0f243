#include "web/pagesockets.h"

#include <QDebug>
#include <QFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

void setLowDelay(QTcpSocket *socket)
{
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

bool hasLowDelay(qintptr descriptor)
{
    int on = 0;
    socklen_t length = sizeof on;
    return ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

int systemListenBacklog()
{
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int value = file.readAll().trimmed().toInt(&ok);
    return ok && value > 0 ? value : -1;
}

bool widenListenBacklog(qintptr descriptor)
{
    // listen() on a socket that listens already sets its backlog anew; the kernel takes at most
    // net.core.somaxconn, whatever it is asked for.
    return descriptor >= 0 && ::listen(int(descriptor), INT_MAX) == 0;
}

int listenBacklog(qintptr descriptor)
{
    // For a listening socket the kernel reports its backlog in tcpi_sacked.
    tcp_info info = {};
    socklen_t length = sizeof info;
    if (descriptor < 0 || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    if (info.tcpi_state != TCP_LISTEN)
        return -1;
    return int(info.tcpi_sacked);
}

namespace {

// Whether the peer of the socket descriptor has hung up or the connection failed; reads and
// drops at most kDrainBytes of what the peer sent otherwise.
bool pageHasGone(int fd)
{
    pollfd entry = {fd, POLLRDHUP, 0};
    if (fd < 0 || ::poll(&entry, 1, 0) < 0)
        return true;
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
        return true;
    static char sink[64 * 1024]; // main thread only
    qint64 left = RefusedHold::kDrainBytes;
    while (left > 0) {
        const ssize_t got = ::recv(fd, sink, size_t(qMin<qint64>(left, sizeof sink)), MSG_DONTWAIT);
        if (got > 0) {
            left -= got;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
}

} // namespace

QList<QTcpSocket *> socketsSinceMarked(const QTcpServer *server, const char *mark)
{
    QList<QTcpSocket *> fresh;
    const QObjectList &children = server->children();
    for (auto it = children.crbegin(); it != children.crend(); ++it) {
        auto *socket = qobject_cast<QTcpSocket *>(*it);
        if (!socket)
            continue;
        if (socket->property(mark).toBool())
            break;
        fresh.prepend(socket);
    }
    return fresh;
}

QTcpSocket *tcpSocketOf(QTcpServer *server, const QWebSocket *webSocket)
{
    if (!server || !webSocket)
        return nullptr;
    for (QTcpSocket *s : server->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
        if (s->peerPort() == webSocket->peerPort() && s->localPort() == webSocket->localPort() &&
            s->peerAddress() == webSocket->peerAddress() &&
            s->localAddress() == webSocket->localAddress())
            return s;
    return nullptr;
}

RefusedHold::RefusedHold(QWebSocket *webSocket, QTcpSocket *tcpSocket)
    : QObject(webSocket), socket(tcpSocket), timer(new QTimer(this)),
      readBufferBefore(tcpSocket->readBufferSize())
{
    // A full buffer makes the socket stop reading from the kernel until it is read from, which
    // nobody does while the signals are held back. An empty one is filled with a byte of the
    // hold's own: else the socket would read once more, and an end it read so would go unsaid.
    socket->setReadBufferSize(kHeldReadBytes);
    if (socket->bytesAvailable() == 0) {
        socket->ungetChar('\0');
        placeholder = true;
    }
    socket->blockSignals(true);
    // A descriptor of its own, so that its notifier is not a second one on the socket's.
    watched = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (watched >= 0) {
        notifier = new QSocketNotifier(watched, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &RefusedHold::readable);
    }
    timer->setInterval(kCheckMs);
    connect(timer, &QTimer::timeout, this, &RefusedHold::tick);
    timer->start();
}

RefusedHold::~RefusedHold()
{
    release();
}

void RefusedHold::release()
{
    if (!held)
        return;
    held = false;
    timer->stop();
    delete notifier;
    notifier = nullptr;
    if (watched >= 0)
        ::close(watched);
    watched = -1;
    if (!socket)
        return;
    socket->blockSignals(false);
    if (placeholder && socket->bytesAvailable() > 0)
        socket->getChar(nullptr);
    socket->setReadBufferSize(readBufferBefore);
    // What the socket buffered came with no signal, and the socket reads from the kernel again
    // only once its buffer is read: the WebSocket layer reads it on the next readyRead.
    QPointer<QTcpSocket> guarded = socket;
    QTimer::singleShot(0, socket.data(), [guarded] {
        if (guarded && guarded->state() == QAbstractSocket::ConnectedState)
            emit guarded->readyRead();
    });
}

RefusedHold *RefusedHold::of(const QWebSocket *webSocket)
{
    return webSocket ? webSocket->findChild<RefusedHold *>(QString(), Qt::FindDirectChildrenOnly)
                     : nullptr;
}

void RefusedHold::readable()
{
    // Once a tick at most: a page that floods is read no faster.
    if (notifier)
        notifier->setEnabled(false);
    if (!socket) {
        release();
        return;
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // It read the end itself before it stopped reading, and could not tell: the WebSocket
        // layer learns of an end from the socket's state.
        release();
        emit socket->stateChanged(QAbstractSocket::UnconnectedState);
        emit socket->disconnected();
        return;
    }
    if (!pageHasGone(watched >= 0 ? watched : int(socket->socketDescriptor())))
        return;
    // Unread, its data goes with it.
    release();
    socket->abort();
}

void RefusedHold::tick()
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        readable();
        return;
    }
    if (notifier)
        notifier->setEnabled(true);
    else
        readable();
}
