// ChatServer's second way to its pages: the port keeper holds the port and passes this user's
// connections in. Each passed socket joins the server's own path (QWebSocketServer's handshake,
// then onNewConnection), so it meets every check and bound a socket the server accepted meets.
#include "web/chatserver.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <unistd.h>

void ChatServer::setPortMode(PortMode mode)
{
    if (mode == portModeNow)
        return;
    portModeNow = mode;
    if (mode == ListensItself) {
        listenAll();
        return;
    }
    listenRetry->stop();
    webSocketServer->close();
    if (webSocketServer6)
        webSocketServer6->close();
}

void ChatServer::takeConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(webSocketServer);
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug() << "a passed connection is not a socket:" << socket->errorString();
        ::close(int(descriptor));
        delete socket;
        return;
    }
    if (!serving || portModeNow != TakesPassedSockets) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // As boundSockets does for the sockets the server accepts, before a byte is read.
    boundSocket(socket);
    webSocketServer->handleConnection(socket);
}
