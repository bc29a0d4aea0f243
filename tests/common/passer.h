#pragma once

#include "web/chatserver.h"

#include <QTcpServer>

// Hands each connection it accepts, unread, to the server, as the port keeper does.
class Passer : public QTcpServer
{
public:
    explicit Passer(ChatServer *to) : server(to) {}

protected:
    void incomingConnection(qintptr descriptor) override { server->takeConnection(descriptor); }

private:
    ChatServer *server;
};
