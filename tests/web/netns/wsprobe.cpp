// A page reduced to its connection, for the namespace test: opens a WebSocket, optionally sends
// one text, prints what happens, one line each, and ends by itself.
//
//   wsprobe URL [--send TEXT] [--hold MS | --hold-stdin] [--timeout MS]
//
// Lines: "connected", "message: TEXT", "error: TEXT", and last
// "closed by=server|client code=N connected=yes|no". Without --hold the probe waits for the
// server to close; --hold MS closes normally MS after connecting, --hold-stdin once standard input
// reaches its end. Exit status 0 once closed, 2 when the timeout (default 10000 ms) ran out first.

#include "web/qtcompat.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>
#include <unistd.h>

namespace {
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fprintf(stderr, "usage: wsprobe URL [--send TEXT] [--hold MS | --hold-stdin] "
                             "[--timeout MS]\n");
        return 64;
    }
    const QUrl url(args.takeFirst());
    QString toSend;
    int holdMs = -1;
    bool holdStdin = false;
    int timeoutMs = 10000;
    while (!args.isEmpty()) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--hold-stdin")) {
            holdStdin = true;
            continue;
        }
        if (args.isEmpty()) {
            std::fprintf(stderr, "wsprobe: %s needs a value\n", qPrintable(option));
            return 64;
        }
        const QString value = args.takeFirst();
        if (option == QLatin1String("--send"))
            toSend = value;
        else if (option == QLatin1String("--hold"))
            holdMs = value.toInt();
        else if (option == QLatin1String("--timeout"))
            timeoutMs = value.toInt();
        else {
            std::fprintf(stderr, "wsprobe: unknown option %s\n", qPrintable(option));
            return 64;
        }
    }

    QWebSocket socket;
    bool done = false;
    auto finish = [&](const QString &line, int status) {
        if (done)
            return;
        done = true;
        say(line);
        QCoreApplication::exit(status);
    };
    bool wasConnected = false;
    bool closing = false;
    auto closeNormally = [&] {
        if (closing)
            return;
        closing = true;
        socket.close(QWebSocketProtocol::CloseCodeNormal, QString());
    };

    QObject::connect(&socket, &QWebSocket::connected, [&] {
        wasConnected = true;
        say(QStringLiteral("connected"));
        if (!toSend.isEmpty()) {
            socket.sendTextMessage(toSend);
            socket.flush();
        }
        if (holdMs >= 0)
            QTimer::singleShot(holdMs, &socket, closeNormally);
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived,
                     [](const QString &text) { say(QStringLiteral("message: ") + text); });
    QObject::connect(&socket, webSocketErrorSignal(), [&](QAbstractSocket::SocketError) {
        say(QStringLiteral("error: ") + socket.errorString());
        // A connection that never came up sends no disconnected signal.
        if (!wasConnected)
            QTimer::singleShot(0, &app, [&] {
                finish(QStringLiteral("closed by=server code=%1 connected=no")
                           .arg(int(socket.closeCode())),
                       0);
            });
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] {
        finish(QStringLiteral("closed by=%1 code=%2 connected=%3")
                   .arg(closing ? QStringLiteral("client") : QStringLiteral("server"))
                   .arg(int(socket.closeCode()))
                   .arg(wasConnected ? QStringLiteral("yes") : QStringLiteral("no")),
               0);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(holdStdin);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            closeNormally();
        }
    });

    QTimer::singleShot(timeoutMs, &app, [&] { finish(QStringLiteral("timeout"), 2); });
    socket.open(url);
    return app.exec();
}
