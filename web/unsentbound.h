#pragma once

#include <QString>
#include <QtGlobal>

class QWebSocket;

// A page that reads nothing of what it is sent would make the service hold its ink and replies
// without end: Qt keeps what the kernel does not take. Checked as data is queued (after each
// message sent to a socket), not only as the peer sends: a page may send nothing and read
// nothing while the ink flows.
//
// True once more than bound bytes wait unsent for socket: it is then aborted from the event
// loop (not here: the caller may go on using it until it returns to the event loop) with a
// debug line, once. False otherwise, and for a socket already being dropped.
bool dropIfUnread(QWebSocket *socket, qint64 bound);
// The same after sending text: the message is queued, then the check runs. Returns what
// QWebSocket::sendTextMessage returns.
qint64 sendBounded(QWebSocket *socket, const QString &text, qint64 bound);

// The decision alone.
constexpr bool isOverUnsentBound(qint64 unsent, qint64 bound)
{
    return unsent > bound;
}
