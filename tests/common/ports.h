#pragma once

#include <QTcpServer>

// A TCP port that nothing listens on right now, for a server under test.
inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}
