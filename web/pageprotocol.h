#pragma once

#include "capture/padevent.h"

#include <QObject>

// The desktop boxes a page's traffic may call for; app/ shows them.
enum class DesktopBox {
    Refused,    // "重复连接！": another page connected while one is active
    OpenFailed, // "提示": the pad could not be opened
};
Q_DECLARE_METATYPE(DesktopBox)

// The protocol the active page speaks, or None while no page is active. The numbers are the ones
// the service's bus property PageProtocol carries (app/servicestatus.h).
enum class ActiveProtocol {
    None = 0,
    Protocol1 = 1, // the first protocol: a page at "/"
    Protocol2 = 2, // protocol 2: a page at "/v2"
};
Q_DECLARE_METATYPE(ActiveProtocol)

// The active page, in the protocol it speaks: the server hands it the page's text messages and
// the pad events of its signing, and tells it when it stops being the active page. One object
// per active page, created when the page becomes active. Main thread.
class PageProtocol : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // A complete text message of the page.
    virtual void handleMessage(const QString &message) = 0;
    // A pad event of the page's own signing.
    virtual void handlePadEvent(PadEvent event) = 0;
    // The page is no longer the active page: it left, or the server closed it. Nothing more is
    // sent to it.
    virtual void leave() = 0;

signals:
    // The page's own message ended it (its socket is closing): the server lets it go. May be
    // emitted from within handleMessage.
    void finished();
    void boxWanted(DesktopBox box);
};
