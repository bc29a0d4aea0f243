#pragma once

#include <QString>
#include <QStringList>

// Page origins ("https://shop.example") as the service compares them. Plain functions; any
// thread.

// The origin in the one form two equal origins share: scheme and host in lower case, the
// scheme's default port dropped (80 for http, 443 for https), no trailing slash. Empty when the
// text is no origin: a path, query, fragment or user part, no host, a port out of range, or the
// "null" a browser sends for a page without an origin of its own.
QString normaliseOrigin(const QString &text);

// Whether a page from origin may drive the pad. An empty list allows every origin; a
// connection without an Origin header (a program on this machine, not a browser) is always
// allowed; otherwise the origin must equal one of the list once both are normalised.
bool isOriginAllowed(const QStringList &allowed, const QString &origin);
