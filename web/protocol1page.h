#pragma once

#include "pad/padconnection.h"
#include "web/pageprotocol.h"

class PadSession;
class QWebSocket;

// The active page when it speaks the first protocol: keywords in its text messages, fixed JSON
// replies. Its signing runs from its TavoStartSign to its TavoCloseSign, TavoCloseSocket or its
// leaving. Protocol 2 builds on it (protocol2page.h) through the protected steps below, which do
// nothing here, so that this page sends exactly the first protocol's bytes.
class Protocol1Page : public PageProtocol
{
    Q_OBJECT

public:
    Protocol1Page(QWebSocket *socket, PadSession &session, QObject *parent = nullptr);

    void handleMessage(const QString &message) override;
    void handlePadEvent(PadEvent event) override;
    void leave() override {}

protected:
    // The pad could not be opened: the first protocol puts up a box on the desktop.
    virtual void openFailed(const PadOpenResult &result);
    // Just before the sign command of a TavoStartSign, and right after it (start: the start's
    // number, PadSession::startSign).
    virtual void signStarting() {}
    virtual void signStarted(uint32_t start) { Q_UNUSED(start) }
    // Whether a TavoStartSign within the signing starts it again on an empty canvas; in the
    // first protocol the strokes so far stay.
    virtual bool restartsOnStart() const { return false; }
    // At a TavoCloseSign, before its reply.
    virtual void signStopping() {}
    // Around each reply to a pad event.
    virtual void beforeReply() {}
    virtual void afterReply(PadEvent event) { Q_UNUSED(event) }

    void send(const QString &text);

    QWebSocket *socket;
    PadSession &session;

private:
    // TavoCloseSocket, or a message without a keyword: the pad is stopped and closed and the
    // connection closed with code 1000.
    void closePage();
};
