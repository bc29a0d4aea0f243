#include "web/pagelistener.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

PageListener::PageListener(QObject *parent) : QTcpServer(parent)
{
    // QTcpServer stops asking the kernel for connections while this many wait to be taken, and
    // asks again once one is taken: the bound of a pass.
    setMaxPendingConnections(kBatch);
    connect(this, &QTcpServer::newConnection, this, &PageListener::schedule);
}

void PageListener::schedule()
{
    if (scheduled)
        return;
    scheduled = true;
    // Queued: whatever became due meanwhile runs first.
    QMetaObject::invokeMethod(this, &PageListener::handOn, Qt::QueuedConnection);
}

void PageListener::handOn()
{
    scheduled = false;
    ++batchCount;
    QPointer<PageListener> self = this;
    for (int i = 0; i < kBatch && hasPendingConnections(); ++i) {
        QTcpSocket *socket = nextPendingConnection();
        if (!socket)
            break;
        socket->setParent(nullptr);
        emit accepted(socket);
        if (!self)
            return;
    }
    // What the kernel queued meanwhile is accepted in the next pass, and announced again by
    // newConnection; any left here go in the pass after.
    if (hasPendingConnections())
        schedule();
}
