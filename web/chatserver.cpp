#include "web/chatserver.h"

#include "capture/captureloop.h"
#include "pad/padconnection.h"
#include "web/protocol.h"
#include "web/protocol2page.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <pthread.h>

namespace {
// Whether this machine has ::1 at all: a port of the kernel's choosing on it can be bound.
bool hasIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}
} // namespace

ChatServer::ChatServer(quint16 port, QObject *parent) : QObject(parent), serverPort(port)
{
    webSocketServer =
        new QWebSocketServer(QStringLiteral("Chat Server"), QWebSocketServer::NonSecureMode, this);
    webSocketServer6 = nullptr;
    if (hasIpv6Loopback())
        webSocketServer6 = new QWebSocketServer(QStringLiteral("Chat Server"),
                                                QWebSocketServer::NonSecureMode, this);
    else
        qDebug() << "IPv6 loopback (::1) is not available; serving on 127.0.0.1 only";
    client = nullptr;
    for (QWebSocketServer *server : {webSocketServer, webSocketServer6}) {
        if (!server)
            continue;
        connect(server, &QWebSocketServer::newConnection, this, &ChatServer::onNewConnection);
        connect(server, &QWebSocketServer::closed, this, &ChatServer::closed);
        boundSockets(server);
    }
    listenRetry = new QTimer(this);
    listenRetry->setInterval(kListenRetryMs);
    connect(listenRetry, &QTimer::timeout, this, &ChatServer::listenAll);
    listenAll();
}

ChatServer::~ChatServer()
{
    webSocketServer->close();
    if (webSocketServer6)
        webSocketServer6->close();
    endProtocol2();
    delete client;
}

void ChatServer::setListenRetryInterval(int ms)
{
    listenRetry->setInterval(ms);
}

int ChatServer::listenRetryInterval() const
{
    return listenRetry->interval();
}

bool ChatServer::isListening() const
{
    return webSocketServer->isListening() && (!webSocketServer6 || webSocketServer6->isListening());
}

bool ChatServer::listenOn(QWebSocketServer *server, const QHostAddress &address, QString &reported)
{
    if (server->isListening())
        return true;
    if (server->listen(address, serverPort)) {
        reported.clear();
        return true;
    }
    // Once per failure, not at every retry.
    const QString reason = server->errorString();
    if (reason != reported) {
        qDebug() << "Chatserver cannot listen on port" << serverPort << "address"
                 << address.toString() << "error" << reason << "trying again every"
                 << listenRetry->interval() << "ms";
        reported = reason;
    }
    return false;
}

void ChatServer::listenAll()
{
    const bool wasListening = webSocketServer->isListening();
    bool all = listenOn(webSocketServer, QHostAddress(QHostAddress::LocalHost), reported4);
    if (!wasListening && webSocketServer->isListening())
        qDebug() << "Chatserver listening on port" << serverPort;
    if (webSocketServer6)
        all =
            listenOn(webSocketServer6, QHostAddress(QHostAddress::LocalHostIPv6), reported6) && all;
    if (all)
        listenRetry->stop();
    else if (!listenRetry->isActive())
        listenRetry->start();
}

void ChatServer::onNewConnection()
{
    auto *server = qobject_cast<QWebSocketServer *>(sender());
    QWebSocket *socket = server ? server->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    // Only pages on this machine may drive the pad: anything else is dropped before it can
    // become the active client or put a box on the signer's desktop.
    if (!socket->peerAddress().isLoopback()) {
        qDebug() << "refused connection from" << socket->peerAddress().toString();
        socket->abort();
        socket->deleteLater();
        return;
    }
    if (!admit(socket))
        return;
    // Each socket is deleted when it disconnects; one still open when the server goes goes with it.
    socket->setParent(this);
    // A page from an origin not on the list completes the handshake and is closed at once with
    // a reason it can read: a refused handshake would look to the page like no service at all.
    // It never becomes the active client and never puts a box on the desktop.
    if (!isOriginAllowed(originPolicy, socket->origin())) {
        qDebug() << "refused page from origin" << socket->origin();
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QStringLiteral("origin not allowed"));
        return;
    }
    connect(socket, &QWebSocket::textMessageReceived, this, &ChatServer::processTextMessage);
    connect(socket, &QWebSocket::disconnected, this, &ChatServer::socketDisconnected);
    const bool protocol2 = isProtocol2Request(socket->requestUrl());
    if (client) {
        if (protocol2)
            Protocol2Page::refuseBusy(socket);
        else
            warn(Box::Refused, tr("重复连接！"), tr("已有网页连接,请刷新网页！"));
        return;
    }
    qDebug() << " web  login";
    client = socket;
    if (protocol2)
        client2 = new Protocol2Page(socket, QStringLiteral(PADX42_VERSION), this);
}

void ChatServer::endProtocol2()
{
    delete client2;
    client2 = nullptr;
}

// Qt reads a connection's frames only from the event loop, after newConnection: the bounds are
// in place before the first one. Qt checks a frame's length from its header, before it buffers
// the payload, and a message's length as each frame of it arrives (its text so far in
// characters, the new frame in bytes), and closes with 1009 when either is over.
bool ChatServer::admit(QWebSocket *socket)
{
    if (heldConnections >= kMaxConnections) {
        qDebug() << "closed a connection beyond the" << kMaxConnections << "held at once";
        socket->setParent(this);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(1013),
                      QStringLiteral("too many connections"));
        return false;
    }
    ++heldConnections;
    // Read as much as the frames need again, as before the handshake.
    socket->setReadBufferSize(0);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        --heldConnections;
        if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            qDebug() << "closed a connection that sent more than" << kMaxIncomingBytes
                     << "bytes at once:" << socket->closeReason();
    });
    return true;
}

// Each QWebSocketServer accepts through a QTcpServer of its own, whose children are the sockets
// it has accepted, before and after the handshake; it answers the handshake from the socket's
// read buffer. A socket that cannot read more than kMaxHandshakeBytes keeps the rest in the
// kernel until the time-out closes it. Qt answers each ping with a pong on the same socket, with
// no signal: the check of what is unsent runs as each piece of the peer's data arrives.
void ChatServer::boundSockets(QWebSocketServer *server)
{
    auto *tcp = server->findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
    if (!tcp)
        return;
    connect(tcp, &QTcpServer::newConnection, this, [tcp] {
        const char *bounded = "padx42Bounded";
        for (QTcpSocket *socket :
             tcp->findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (socket->property(bounded).toBool())
                continue;
            socket->setProperty(bounded, true);
            socket->setReadBufferSize(kMaxHandshakeBytes);
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->bytesToWrite() <= kMaxUnsentBytes)
                    return;
                qDebug() << "closed a connection that reads nothing of what it is sent:"
                         << socket->bytesToWrite() << "bytes unsent";
                socket->abort();
            });
        }
    });
}

void ChatServer::socketDisconnected()
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    if (socket == client) {
        endProtocol2();
        client = nullptr;
    }
    socket->deleteLater();
}

void ChatServer::warn(Box kind, const QString &title, const QString &text)
{
    if (boxUp(kind)) {
        qDebug() << "a box" << title << "is already open; no further one";
        return;
    }
    boxUp(kind) = true;
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<ChatServer>(this), kind, title, text] {
            QMessageBox::warning(nullptr, title, text, QMessageBox::Ok, QMessageBox::NoButton);
            if (self)
                self->boxUp(kind) = false;
        },
        Qt::QueuedConnection);
}

void ChatServer::processTextMessage(QString message)
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    qDebug() << socket->requestUrl().toString(QUrl::FullyEncoded);
    if (socket != client)
        return;
    if (client2) {
        const Page2Message message2 = parsePage2Message(message);
        if (message2.kind != Page2Message::NotProtocol2) {
            client2->handleMessage(message2, connected);
            return;
        }
    }

    const WebCommand command = findCommand(message);
    if (connected && bPadGone.load() && command == WebCommand::StartSign) {
        // The pad was unplugged while open: this pad connection can never read again, so a
        // signing needs the pad opened anew. Stopping and closing go on as with a live pad.
        qDebug() << "the pad was unplugged; opening it again";
        TavoCloseDevice();
        connected = false;
    }
    if (!connected) {
        const int ret = TavoOpenDevice();
        qDebug() << "ret =" << ret;
        if (ret < 0) {
            qDebug() << "open failed";
            if (client2)
                client2->tellNoPad();
            else
                warn(Box::OpenFailed, tr("提示"), tr("设备打开失败！"));
            return;
        }
        connected = true;
        pthread_t reader;
        if (!readerEntry || pthread_create(&reader, nullptr, readerEntry, nullptr) != 0)
            return;
        TavoAttachReader(reader);
        TavoSetCmdToDevice(4);
    }

    switch (command) {
    case WebCommand::CloseSocket:
        qDebug() << "TavoCloseSocket";
        closeClient();
        break;
    case WebCommand::CloseSign:
        if (client2)
            client2->stopSign();
        client->sendTextMessage(closeSignReply());
        TavoSetCmdToDevice(4);
        break;
    case WebCommand::StartSign:
        if (client2)
            client2->startSign();
        TavoSetCmdToDevice(1);
        break;
    case WebCommand::None:
        closeClient();
        break;
    }
}

void ChatServer::closeClient()
{
    TavoSetCmdToDevice(4);
    TavoCloseDevice();
    endProtocol2();
    client->close(QWebSocketProtocol::CloseCodeNormal, QString());
    client = nullptr;
    connected = false;
}

void ChatServer::on_reciveCmd(int padEvent)
{
    QString reply;
    if (padEvent == 1) {
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
        qDebug() << "Path=" << path;
        // The bytes that the reader wrote to the file at this confirm's save, encoded once there.
        const QByteArray png = lastSavedImage();
        if (png.isEmpty()) {
            // The file there, if any, is an older signature: never send it for this confirm.
            qDebug() << "the signature image could not be written:" << path;
        }
        reply = imageReply(png.toBase64());
    } else {
        reply = eventReply(padEvent);
        if (reply.isEmpty())
            return;
    }
    if (client) {
        if (client2)
            client2->beforeReply();
        client->sendTextMessage(reply);
        // On its way now, not when the main thread is next idle: the image reply that follows a
        // confirm takes tens of milliseconds to encode.
        client->flush();
        if (client2)
            client2->afterReply(padEvent);
    }
}
