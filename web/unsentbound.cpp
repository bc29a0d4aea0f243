/*
 * Caps a socket's unsent backlog; the only state kept is a mark on the socket itself.
 */
#include "web/unsentbound.h"

#include <QDebug>
#include <QPointer>
#include <QWebSocket>

namespace {
const char kDropping[] = "padx42DroppingUnread";
}

bool dropIfUnread(QWebSocket *socket, qint64 bound)
{
    if (!socket || socket->property(kDropping).toBool())
        return false;
    const qint64 unsent = socket->bytesToWrite();
    if (!isOverUnsentBound(unsent, bound))
        return false;
    // Marked before the abort runs, so further sends until then queue no second one.
    socket->setProperty(kDropping, true);
    qDebug() << "closed a connection that reads nothing of what it is sent:" << unsent
             << "bytes unsent";
    QMetaObject::invokeMethod(
        socket,
        [guard = QPointer<QWebSocket>(socket)] {
            // The socket may have been deleted before the event loop got here.
            if (guard)
                guard->abort();
        },
        Qt::QueuedConnection);
    return true;
}

qint64 sendBounded(QWebSocket *socket, const QString &text, qint64 bound)
{
    // The socket must not be null: dropIfUnread tests that only afterwards.
    const qint64 sent = socket->sendTextMessage(text);
    dropIfUnread(socket, bound);
    return sent;
}
