// ChatServer's second way to its pages: the port keeper holds the port and passes this user's
// connections in. Each passed socket joins the server's own path (the QTcpServer's newConnection,
// QWebSocketServer's handshake, then onNewConnection), as each one its own listeners accept does,
// so it meets every check and bound a socket the server accepted meets.
#include "web/chatserver.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>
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
    closeListeners();
    webSocketServer->close();
    if (webSocketServer6)
        webSocketServer6->close();
}

void ChatServer::takeConnection(qintptr descriptor)
{
    // As a socket the server accepted: a child of the QTcpServer inside the QWebSocketServer,
    // announced by that server's newConnection, so that everything that watches it takes this one
    // up too (the bounds on the handshake and on what is left unsent, the cap on each user's
    // unfinished handshakes, on Qt 6 the frame mender); the QWebSocketServer itself finds no
    // connection pending there.
    auto *tcp = webSocketServer->findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
    QPointer<QTcpSocket> socket =
        new QTcpSocket(tcp ? static_cast<QObject *>(tcp) : static_cast<QObject *>(this));
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug() << "a passed connection is not a socket:" << socket->errorString();
        ::close(int(descriptor));
        delete socket;
        return;
    }
    if (!tcp || portModeNow != TakesPassedSockets) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    joinServer(webSocketServer, socket);
}

void ChatServer::joinServer(QWebSocketServer *server, QTcpSocket *socket)
{
    auto *tcp = server->findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
    if (!tcp || !serving) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    QPointer<QTcpSocket> joined = socket;
    socket->setParent(tcp);
    emit tcp->newConnection();
    // The cap may have dropped it.
    if (!joined || joined->state() != QAbstractSocket::ConnectedState)
        return;
    server->handleConnection(socket);
}
