#pragma once

#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QWebSocket>

#include <memory>

// A page: a real WebSocket client that records what the service sends it.
class WsClient : public QObject
{
public:
    // origin: the Origin header a browser would send for its page; none when empty.
    explicit WsClient(const QString &origin = QString(), QObject *parent = nullptr)
        : QObject(parent), socket(origin)
    {
        connect(&socket, &QWebSocket::textMessageReceived, this,
                [this](const QString &text) { received.append(text); });
        connect(&socket, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray &) { received.append(QStringLiteral("<binary>")); });
        connect(&socket, &QWebSocket::disconnected, this, [this] {
            closeCode = socket.closeCode();
            closeReason = socket.closeReason();
            isDisconnected = true;
        });
    }

    // The socket still open may report its disconnect from its own destructor, after the members
    // its handlers write have gone.
    ~WsClient() override { QObject::disconnect(&socket, nullptr, this, nullptr); }

    // Opens the connection and waits for the handshake to finish.
    bool open(quint16 port, const QString &path = QStringLiteral("/"))
    {
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)));
        return connected.wait(5000) || !connected.isEmpty();
    }

    void send(const QString &text)
    {
        socket.sendTextMessage(text);
        socket.flush();
    }

    // A barrier for "nothing came": a ping, and the wait for its pong. The service answers a
    // ping as it reads it, after whatever it had written to this connection before, so once
    // the pong is here so is all of that. False when the connection ended or no pong came.
    bool settled(int timeoutMs = 5000)
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return false;
        QSignalSpy pong(&socket, &QWebSocket::pong);
        socket.ping();
        socket.flush();
        return QTest::qWaitFor([&] { return !pong.isEmpty() || isDisconnected; }, timeoutMs) &&
               !pong.isEmpty();
    }

    QWebSocket socket;
    QStringList received;
    bool isDisconnected = false;
    int closeCode = -1;
    QString closeReason;
};

// A page that has connected to the service on this machine; null when the handshake failed.
inline std::unique_ptr<WsClient> openPage(quint16 port)
{
    auto page = std::make_unique<WsClient>();
    if (!page->open(port))
        return nullptr;
    return page;
}
