#pragma once

// The start and end of the end-to-end tests of a signing: the service on the virtual pad, its
// pad's watch, and one page connected and logged in; at the end the page gone, the service
// stopped and its log free of sanitizer reports.

#include "tests/common/service.h"
#include "tests/common/wsclient.h"

#include <QtTest>

#include <memory>

// Empty once the page is the active page; else what went wrong, with the log.
inline QString openSigningDesk(Service &service, PadWatch &watch, std::unique_ptr<WsClient> &page,
                               quint16 port)
{
    if (!service.start())
        return QStringLiteral("the service did not start: ") + service.log();
    if (!watch.open(service.socketPath()))
        return QStringLiteral("the pad's watch did not open");
    page = std::make_unique<WsClient>();
    if (!page->open(port))
        return QStringLiteral("the page did not connect");
    if (!QTest::qWaitFor([&] { return service.log().contains(QLatin1String(" web  login")); }))
        return QStringLiteral("the page was not logged in: ") + service.log();
    return QString();
}

// Empty when the service's log holds no sanitizer report; else the log's end.
inline QString closeSigningDesk(Service &service, std::unique_ptr<WsClient> &page)
{
    page.reset();
    service.stop();
    const QString log = service.log();
    return Service::hasSanitizerReport(log) ? log.right(4000) : QString();
}
