#include "web/protocol1page.h"

#include "capture/padsession.h"
#include "pad/keptlines.h"
#include "web/chatserver.h"
#include "web/protocol.h"
#include "web/unsentbound.h"

#include <QCoreApplication>
#include <QDebug>
#include <QWebSocket>

Protocol1Page::Protocol1Page(QWebSocket *s, PadSession &padSession, QObject *parent)
    : PageProtocol(parent), socket(s), session(padSession)
{
}

void Protocol1Page::send(const QString &text)
{
    // A page that reads nothing of what it is sent is dropped once too much waits for it.
    sendBounded(socket, text, ChatServer::kMaxUnsentBytes);
}

void Protocol1Page::handleMessage(const QString &message)
{
    const WebCommand command = findCommand(message);
    if (session.isOpen() && session.padGone() && command == WebCommand::StartSign) {
        // The pad was unplugged while open: this pad connection can never read again, so a
        // signing needs the pad opened anew. Stopping and closing go on as with a live pad.
        qDebug() << "the pad was unplugged; opening it again";
        session.TavoCloseDevice();
    }
    // Every message first makes sure of the pad; one that cannot open it is dropped.
    if (!session.isOpen()) {
        const PadOpenResult result = session.TavoOpenDevice();
        if (!result.ok()) {
            openFailed(result);
            return;
        }
    }

    switch (command) {
    case WebCommand::CloseSocket:
        qDebug() << keptline::closeSocket;
        closePage();
        break;
    case WebCommand::CloseSign:
        signStopping();
        send(closeSignReply());
        session.stopSign();
        break;
    case WebCommand::StartSign:
        signStarting();
        signStarted(session.startSign(restartsOnStart()));
        break;
    case WebCommand::None:
        closePage();
        break;
    }
}

void Protocol1Page::closePage()
{
    // The signing ends before the close command: no sign command of it follows that one.
    session.stopSign();
    session.TavoCloseDevice();
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    emit finished();
}

void Protocol1Page::openFailed(const PadOpenResult &)
{
    emit boxWanted(DesktopBox::OpenFailed);
}

void Protocol1Page::handlePadEvent(PadEvent event)
{
    QString reply;
    if (event == PadEvent::SignatureReady) {
        const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/sign.png");
        qDebug() << keptline::imagePath << path;
        // The bytes that the reader wrote to the file at this confirm's save, encoded once there.
        const QByteArray png = session.lastImage();
        if (png.isEmpty()) {
            // The file there, if any, is an older signature: never send it for this confirm.
            qDebug() << "the signature image could not be written:" << path;
        }
        reply = imageReply(png.toBase64());
    } else {
        reply = eventReply(event);
        if (reply.isEmpty())
            return;
    }
    beforeReply();
    send(reply);
    // On its way now, not when the main thread is next idle: the image reply that follows a
    // confirm takes tens of milliseconds to encode.
    socket->flush();
    afterReply(event);
}
