// padx42-page: a page on the command line. Connects to the service, sends the given text
// messages, prints every reply (an image reply as its size, the image saved to a file), and ends
// when a reply of the awaited type has come, the service has closed the connection, or the time
// is up.
//
//   padx42-page [--url ws://127.0.0.1:12349] [--origin ORIGIN] [--save-image FILE]
//               [--until TYPE] [--timeout SECONDS] [MESSAGE...]
//
// Exit status: 0 when the awaited reply came (or, without --until, when every message was
// sent and the connection ended or the time ran out), 1 when it did not, 2 on bad arguments,
// 3 when the service could not be reached.

#include "web/qtcompat.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <QTimer>
#include <QWebSocket>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("A command-line page for the padx42 service."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("url"), QStringLiteral("Service address."), QStringLiteral("url"),
         QStringLiteral("ws://127.0.0.1:12349")},
        {QStringLiteral("origin"),
         QStringLiteral("Send this Origin header, as a browser does for a page from that site "
                        "(none by default, as a local program)."),
         QStringLiteral("origin")},
        {QStringLiteral("save-image"), QStringLiteral("Write the signature image here."),
         QStringLiteral("file")},
        {QStringLiteral("until"), QStringLiteral("End once a reply of this typeName has come."),
         QStringLiteral("type")},
        {QStringLiteral("timeout"), QStringLiteral("Give up after this many seconds."),
         QStringLiteral("seconds"), QStringLiteral("30")},
    });
    parser.addPositionalArgument(QStringLiteral("message"),
                                 QStringLiteral("Text messages to send."));
    parser.process(app);

    bool ok = false;
    const double timeout = parser.value(QStringLiteral("timeout")).toDouble(&ok);
    if (!ok || timeout <= 0) {
        std::fprintf(stderr, "padx42-page: --timeout takes a number of seconds\n");
        return 2;
    }
    const QString until = parser.value(QStringLiteral("until"));
    const QString imagePath = parser.value(QStringLiteral("save-image"));
    const QStringList messages = parser.positionalArguments();

    QTextStream out(stdout);
    QWebSocket socket(parser.value(QStringLiteral("origin")));
    int status = until.isEmpty() ? 0 : 1;
    bool reached = false;

    QObject::connect(&socket, &QWebSocket::connected, [&] {
        reached = true;
        out << "connected " << socket.requestUrl().toString() << Qt::endl;
        for (const QString &message : messages)
            socket.sendTextMessage(message);
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString type = reply.value(QStringLiteral("typeName")).toString();
        if (type == QLatin1String("TavoSignBase64")) {
            const QByteArray png = QByteArray::fromBase64(
                reply.value(QStringLiteral("message")).toString().toLatin1());
            const QImage image = QImage::fromData(png, "PNG");
            out << "TavoSignBase64 " << png.size() << " bytes, " << image.width() << "x"
                << image.height() << Qt::endl;
            if (!imagePath.isEmpty() && !png.isEmpty()) {
                QFile file(imagePath);
                if (file.open(QIODevice::WriteOnly) && file.write(png) == png.size())
                    out << "saved " << imagePath << Qt::endl;
            }
        } else {
            out << text << Qt::endl;
        }
        if (!until.isEmpty() && type == until) {
            status = 0;
            socket.close();
            app.quit();
        }
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [&] {
        if (reached)
            out << "closed " << socket.closeCode() << Qt::endl;
        app.quit();
    });
    QObject::connect(&socket, webSocketErrorSignal(), [&] {
        if (!reached) {
            std::fprintf(stderr, "padx42-page: cannot reach %s: %s\n",
                         qPrintable(parser.value(QStringLiteral("url"))),
                         qPrintable(socket.errorString()));
            status = 3;
            app.quit();
        }
    });
    QTimer::singleShot(int(timeout * 1000), &app, [&] {
        if (!until.isEmpty())
            std::fprintf(stderr, "padx42-page: no %s within %g s\n", qPrintable(until), timeout);
        app.quit();
    });

    socket.open(QUrl(parser.value(QStringLiteral("url"))));
    app.exec();
    return status;
}
