#pragma once

#include "web/pageprotocol.h"

#include <QObject>

class PageLog;

// The modal warning boxes that a page's traffic calls for (ChatServer::boxWanted), on the signer's
// desktop. Main thread.
class DesktopBoxes : public QObject
{
    Q_OBJECT

public:
    explicit DesktopBoxes(QObject *parent = nullptr);

public slots:
    // Shows the box with an Ok button, unless a box of the same kind is already up: anyone can
    // open and drop connections in a loop, and each box runs a nested event loop. The box's own
    // loop goes on serving sockets, so it is opened from the event loop just after the current
    // notification rather than inside it: a socket that disconnects and is deleted while the box
    // is up must not have its own handling still running beneath the box.
    void show(DesktopBox box);

private:
    PageLog *log;
    bool refusedUp = false;
    bool openFailedUp = false;
};
