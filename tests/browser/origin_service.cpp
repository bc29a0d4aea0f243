// padx42-origin-service PORT [ORIGIN...]: the service's WebSocket server alone, serving only pages
// from these origins (none: this machine's pages only), for the page tests of a refused origin
// (the real program takes its list from /etc/padx42/padx42.conf or the build). Runs until killed;
// no pad is ever opened by a refused page.

#include "web/chatserver.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool ok = false;
    const quint16 port = args.size() >= 2 ? args.at(1).toUShort(&ok) : 0;
    if (!ok) {
        std::fprintf(stderr, "usage: padx42-origin-service PORT [ORIGIN...]\n");
        return 64;
    }
    ChatServer server(port);
    server.setOriginPolicy(originPolicyFromEntries(args.mid(2)));
    return app.exec();
}
