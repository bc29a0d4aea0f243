#include "web/chatserver.h"

#include "capture/padsession.h"
#include "pad/keptlines.h"
#include "web/framemendtap.h"
#include "web/handshakecap.h"
#include "web/pagelistener.h"
#include "web/pagelog.h"
#include "web/pagesockets.h"
#include "web/peerowner.h"
#include "web/protocol1page.h"
#include "web/protocol2.h"
#include "web/protocol2page.h"

#include <QDebug>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>

namespace {
// Whether this machine has ::1 at all: a port of the kernel's choosing on it can be bound.
bool hasIpv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}
} // namespace

QVector<PageClose> pageCloses()
{
    return {
        {QWebSocketProtocol::CloseCodeNormal, ""}, // Protocol1Page: TavoCloseSocket, no keyword
        kCloseGoingAway,
        kCloseSessionNotActive,
        kCloseOriginNotAllowed,
        {QWebSocketProtocol::CloseCodePolicyViolated, kOtherUserCloseReason},
        {QWebSocketProtocol::CloseCodeTooMuchData, ""},
        // The frame path (framemendtap.h); 1002 and 1007 otherwise with Qt's own reasons.
        {QWebSocketProtocol::CloseCodeGoingAway, FrameMendTap::kFrameWaitCloseReason},
        {QWebSocketProtocol::CloseCodeProtocolError, FrameMendTap::kUnmaskedFrameCloseReason},
        {QWebSocketProtocol::CloseCodeProtocolError, ""},
        {QWebSocketProtocol::CloseCodeWrongDatatype, ""},
        kCloseTooManyConnections,
        {kBusyCloseCode, kBusyCloseReason},
    };
}

ChatServer::ChatServer(quint16 port, QObject *parent, PortMode mode)
    : QObject(parent), serverPort(port), portModeNow(mode)
{
    qRegisterMetaType<DesktopBox>();
    pageLog = new PageLog(this);
    session = new PadSession(this);
    // A page's messages can make the pad's failure lines come again and again.
    session->setFailureLog([log = pageLog](const QString &line) { log->repeatable(line); });
    connect(session, &PadSession::padEvent, this, &ChatServer::on_reciveCmd);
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
    listener4 = new PageListener(this);
    connect(listener4, &PageListener::accepted, this,
            [this](QTcpSocket *socket) { joinServer(webSocketServer, socket); });
    if (webSocketServer6) {
        listener6 = new PageListener(this);
        connect(listener6, &PageListener::accepted, this,
                [this](QTcpSocket *socket) { joinServer(webSocketServer6, socket); });
    }
    listenRetry = new QTimer(this);
    listenRetry->setInterval(kListenRetryMs);
    connect(listenRetry, &QTimer::timeout, this, &ChatServer::listenAll);
    listenAll();
}

ChatServer::~ChatServer()
{
    closeListeners();
    webSocketServer->close();
    if (webSocketServer6)
        webSocketServer6->close();
    // Every page, also one whose deletion is still due, before the session it uses.
    page = nullptr;
    qDeleteAll(findChildren<PageProtocol *>(QString(), Qt::FindDirectChildrenOnly));
    delete client;
    delete session;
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
    return listener4->isListening() && (!listener6 || listener6->isListening());
}

void ChatServer::closeListeners()
{
    listener4->close();
    if (listener6)
        listener6->close();
}

bool ChatServer::listenOn(PageListener *listener, const QHostAddress &address, QString &reported)
{
    if (listener->isListening())
        return true;
    if (listener->listen(address, serverPort)) {
        reported.clear();
        if (!widenListenBacklog(listener->socketDescriptor()))
            qDebug() << "Chatserver keeps the toolkit's listen backlog on address"
                     << address.toString();
        return true;
    }
    // Once per failure, not at every retry.
    const QString reason = listener->errorString();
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
    if (!serving || portModeNow != ListensItself)
        return;
    const bool wasListening = listener4->isListening();
    bool all = listenOn(listener4, QHostAddress(QHostAddress::LocalHost), reported4);
    if (!wasListening && listener4->isListening())
        qDebug() << keptline::listening << serverPort;
    if (listener6)
        all = listenOn(listener6, QHostAddress(QHostAddress::LocalHostIPv6), reported6) && all;
    if (all)
        listenRetry->stop();
    else if (!listenRetry->isActive())
        listenRetry->start();
}

void ChatServer::setServing(bool serve)
{
    if (serve == serving)
        return;
    serving = serve;
    if (serve) {
        qDebug() << "the session is active again: listening on port" << serverPort;
        listenAll();
        return;
    }
    qDebug() << "the session is not active: stopped listening on port" << serverPort
             << "and closed the pad";
    closeEverything(kCloseSessionNotActive);
}

void ChatServer::shutDown()
{
    qDebug() << "the service stops: the pad is closed and every page told";
    serving = false;
    closeEverything(kCloseGoingAway);
}

void ChatServer::closeEverything(const PageClose &how)
{
    listenRetry->stop();
    closeListeners();
    webSocketServer->close();
    if (webSocketServer6)
        webSocketServer6->close();
    if (session->isOpen()) {
        // The signing ends before the close command: no sign command of it follows that one.
        session->stopSign();
        session->TavoCloseDevice();
    }
    endActivePage();
    for (QWebSocket *socket : findChildren<QWebSocket *>()) {
        if (RefusedHold *hold = RefusedHold::of(socket))
            hold->release();
        socket->close(QWebSocketProtocol::CloseCode(how.code), QString::fromLatin1(how.reason));
        // To the kernel now: the process may end right after this.
        socket->flush();
    }
}

void ChatServer::setDataSettings(const DataSettings &settings)
{
    dataSettings = settings;
    if (auto *p2 = qobject_cast<Protocol2Page *>(page))
        p2->setDataSettings(settings);
}

void ChatServer::onNewConnection()
{
    auto *server = qobject_cast<QWebSocketServer *>(sender());
    QWebSocket *socket = server ? server->nextPendingConnection() : nullptr;
    if (!socket)
        return;
    auto *tcp = server->findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
    if (tcp) {
        if (auto *cap = tcp->findChild<HandshakeCap *>(QString(), Qt::FindDirectChildrenOnly))
            cap->handshakeDone(socket);
        FrameMendTap::handshakeDone(tcp, socket);
    }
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
    if (refuseOtherUser(socket))
        return;
    // A page from an origin not on the list completes the handshake and is closed at once with
    // a reason it can read: a refused handshake would look to the page like no service at all.
    // It never becomes the active client and never puts a box on the desktop.
    if (!isOriginAllowed(originPolicy, socket->origin())) {
        qDebug() << "refused page from origin" << socket->origin();
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCode(kCloseOriginNotAllowed.code),
                      QString::fromLatin1(kCloseOriginNotAllowed.reason));
        return;
    }
    connect(socket, &QWebSocket::textMessageReceived, this, &ChatServer::processTextMessage);
    connect(socket, &QWebSocket::disconnected, this, &ChatServer::socketDisconnected);
    const bool protocol2 = isProtocol2Request(socket->requestUrl());
    if (client) {
        if (protocol2) {
            // Told, and closed: the close frame goes out and the connection ends with it, so
            // nothing it sends after is read.
            Protocol2Page::refuseBusy(socket);
            return;
        }
        // It has seen the box on the desktop and gets nothing more; what it sends is not read.
        if (QTcpSocket *held = tcpSocketOf(tcp, socket))
            new RefusedHold(socket, held);
        emit boxWanted(DesktopBox::Refused);
        return;
    }
    qDebug() << keptline::pageLogin;
    client = socket;
    if (protocol2)
        page =
            new Protocol2Page(socket, *session, QStringLiteral(PADX42_VERSION), dataSettings, this);
    else
        page = new Protocol1Page(socket, *session, this);
    connect(page, &PageProtocol::finished, this, &ChatServer::endActivePage);
    connect(page, &PageProtocol::boxWanted, this, &ChatServer::boxWanted);
    emit activePageChanged(protocol2 ? ActiveProtocol::Protocol2 : ActiveProtocol::Protocol1);
}

void ChatServer::endActivePage()
{
    if (!page)
        return;
    page->leave();
    session->endSigning();
    // Later: the page may be the one whose message ended it.
    page->deleteLater();
    page = nullptr;
    client = nullptr;
    qDebug() << "the active page left";
    emit activePageChanged(ActiveProtocol::None);
}

bool ChatServer::refuseOtherUser(QWebSocket *socket)
{
    const std::optional<uint> owner = peerOwner(socket->peerAddress(), socket->peerPort(),
                                                socket->localAddress(), socket->localPort());
    if (isPeerOwnerAllowed(owner, ::getuid()))
        return false;
    if (owner)
        qDebug() << "refused connection from a program of user" << *owner;
    else
        qDebug() << "refused connection from a program whose user cannot be found";
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodePolicyViolated,
                  QString::fromLatin1(kOtherUserCloseReason));
    return true;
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
        socket->close(QWebSocketProtocol::CloseCode(kCloseTooManyConnections.code),
                      QString::fromLatin1(kCloseTooManyConnections.reason));
        return false;
    }
    ++heldConnections;
    // Read as much as the frames need again, as before the handshake.
    socket->setReadBufferSize(0);
    socket->setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        --heldConnections;
        pageLog->closed(socket, socket->requestUrl().toString(QUrl::FullyEncoded));
        if (socket->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
            qDebug() << "closed a connection that sent more than" << kMaxIncomingBytes
                     << "bytes at once:" << socket->closeReason();
    });
    return true;
}

// Each QWebSocketServer has a QTcpServer of its own, which never listens: the sockets a
// PageListener accepted and the passed ones join it as its children (joinServer), before and after
// the handshake, announced by its newConnection; the QWebSocketServer answers the handshake from
// the socket's read buffer. A socket that cannot read more than kMaxHandshakeBytes keeps the rest
// in the kernel until the time-out closes it. Qt answers each ping with a pong on the same socket,
// with no signal: the check of what is unsent runs as each piece of the peer's data arrives. Each
// socket gets a FrameMendTap here, before Qt connects anything of its own to it: it refuses
// unmasked frames, and on Qt 6 mends text frames that end inside a character (framemendtap.h).
void ChatServer::boundSockets(QWebSocketServer *server)
{
    auto *tcp = server->findChild<QTcpServer *>(QString(), Qt::FindDirectChildrenOnly);
    if (!tcp)
        return;
    new HandshakeCap(tcp, ::getuid());
    connect(tcp, &QTcpServer::newConnection, this, [tcp] {
        const char *bounded = "padx42Bounded";
        for (QTcpSocket *socket : socketsSinceMarked(tcp, bounded)) {
            socket->setProperty(bounded, true);
            setLowDelay(socket);
            new FrameMendTap(socket, kMaxIncomingBytes);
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
    if (socket == client)
        endActivePage();
    socket->deleteLater();
}

void ChatServer::processTextMessage(QString message)
{
    auto *socket = qobject_cast<QWebSocket *>(sender());
    if (!socket)
        return;
    pageLog->message(socket, socket->requestUrl().toString(QUrl::FullyEncoded));
    if (socket != client)
        return;
    page->handleMessage(message);
}

void ChatServer::on_reciveCmd(PadEvent event)
{
    if (page)
        page->handlePadEvent(event);
}
