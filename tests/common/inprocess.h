#pragma once

#include "capture/captureloop.h"
#include "pad/padconnection.h"
#include "tests/common/boxwatcher.h"
#include "tests/common/logcapture.h"
#include "tests/common/ports.h"
#include "tests/common/wsclient.h"
#include "virtualpad/vpad.h"
#include "web/chatserver.h"

#include <QtTest>

#include <memory>

// The server in process on a free port, with the real reader thread and the real hidapi on a
// fresh virtual bus with one pad plugged; the debug lines and the message boxes recorded. A test
// class derives from it (after QObject), calls startServer() from init() and stopServer() from
// cleanup().
class InProcessServer
{
protected:
    std::unique_ptr<LogCapture> log;
    std::unique_ptr<BoxWatcher> boxes;
    std::unique_ptr<ChatServer> server;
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
        current() = server.get();
        server->setReaderEntry(&readerEntry);
    }

    void stopServer()
    {
        // Whatever the test left open is closed as a page would close it.
        if (handle) {
            WsClient closer;
            if (closer.open(port)) {
                closer.send(QStringLiteral("TavoCloseSocket"));
                QTRY_VERIFY(closer.isDisconnected);
            }
        }
        if (handle)
            TavoCloseDevice();
        server.reset();
        current() = nullptr;
        boxes.reset();
        log.reset();
    }

    // The command codes of the feature reports that the pad received.
    static QList<int> commands(vpad::DeviceId pad)
    {
        QList<int> codes;
        for (const auto &report : vpad::featureReports(pad))
            codes.append(report.size() > 1 ? report[1] : -1);
        return codes;
    }

private:
    static ChatServer *&current()
    {
        static ChatServer *running = nullptr;
        return running;
    }

    // The reader thread as the program runs it, its events queued to the server's main thread.
    static void *readerEntry(void *)
    {
        runCaptureLoop([](int code) {
            QMetaObject::invokeMethod(current(), "on_reciveCmd", Qt::QueuedConnection,
                                      Q_ARG(int, code));
        });
        return nullptr;
    }
};
