#pragma once

#include "app/desktopboxes.h"
#include "capture/padsession.h"
#include "tests/common/boxwatcher.h"
#include "tests/common/logcapture.h"
#include "tests/common/padcommands.h"
#include "tests/common/ports.h"
#include "tests/common/replies.h"
#include "tests/common/wsclient.h"
#include "virtualpad/vpad.h"
#include "web/chatserver.h"

#include <QtTest>

#include <memory>

// The server in process on a free port, with its real pad session (reader thread and all) and the
// real hidapi on a fresh virtual bus with one pad plugged; the debug lines and the message boxes
// (shown as the program shows them) recorded. A test
// class derives from it (after QObject), calls startServer() from init() and stopServer() from
// cleanup().
class InProcessServer
{
protected:
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<BoxWatcher> boxes;
    std::unique_ptr<ChatServer> server;
    std::unique_ptr<DesktopBoxes> desktop;
    quint16 port = 0;
    vpad::DeviceId pad = 0;

    void startServer()
    {
        vpad::reset();
        pad = vpad::plug();
        log = std::make_unique<LogCapture>();
        boxes = std::make_unique<BoxWatcher>();
        port = freePort();
        server = std::make_unique<ChatServer>(port);
        desktop = std::make_unique<DesktopBoxes>();
        QObject::connect(server.get(), &ChatServer::boxWanted, desktop.get(), &DesktopBoxes::show);
    }

    void stopServer()
    {
        // Whatever the test left open is closed as a page would close it.
        if (server->padSession()->isOpen()) {
            WsClient closer;
            if (closer.open(port)) {
                closer.send(QStringLiteral("TavoCloseSocket"));
                QTRY_VERIFY(closer.isDisconnected);
            }
        }
        server.reset();
        desktop.reset();
        boxes.reset();
        log.reset();
    }

    // The command codes of the feature reports that the pad received.
    static QList<int> commands(vpad::DeviceId pad) { return padCommands(pad); }

    // A protocol-2 page that has its PadxHello, and nothing else yet; null when the handshake
    // or the hello did not come.
    std::unique_ptr<WsClient> openProtocol2Page()
    {
        auto page = std::make_unique<WsClient>();
        if (!page->open(port, QStringLiteral("/v2")) ||
            !QTest::qWaitFor([&page] { return !page->received.isEmpty(); }, 5000) ||
            page->received.size() != 1 || replyType(page->received[0]) != "PadxHello")
            return nullptr;
        return page;
    }
};
