#pragma once

// What Qt 5.15 and Qt 6 spell differently, in one place; the rest of the tree is the same for
// both.

#include <QAbstractSocket>
#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QWebSocket>
#include <QtGlobal>

#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
#include <QTimeZone>
#endif

// The QWebSocket signal of a socket error: errorOccurred from Qt 6.5 on, error before it (which
// Qt 6.5 deprecates).
using WebSocketErrorSignal = void (QWebSocket::*)(QAbstractSocket::SocketError);
inline WebSocketErrorSignal webSocketErrorSignal()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return &QWebSocket::errorOccurred;
#else
    return &QWebSocket::error;
#endif
}

// A time in UTC (timeSpec() Qt::UTC on both): Qt 6.5 takes QTimeZone::UTC where Qt 5 takes
// Qt::UTC, which Qt 6.8 deprecates.
inline QDateTime utcDateTime(const QDate &date, const QTime &time)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    return QDateTime(date, time, QTimeZone::UTC);
#else
    return QDateTime(date, time, Qt::UTC);
#endif
}
