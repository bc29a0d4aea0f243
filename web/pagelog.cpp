/*
 * Keeps what pages make the service log to a bounded rate. PageLog reads its steady clock and
 * passes the time to a RequestUrlLog and a RepeatedLines, which decide and count, then writes with
 * qDebug whatever they return. A null string or an empty list means there is nothing to write.
 * Counts of repeats come out with the next equal line or through the single-shot timer, whichever
 * is first, so arm() follows every change to the repeats.
 */
#include "web/pagelog.h"

#include <QDebug>
#include <QTimer>

#include <limits>

QString RequestUrlLog::quoted(const QString &url)
{
    const QByteArray bytes = url.toUtf8();
    QByteArray kept = bytes.left(kMaxUrlBytes);
    // Not in the middle of a character: drop continuation bytes, then a lead byte left alone.
    if (kept.size() < bytes.size()) {
        // bytes[kept.size()] is the first byte left out; while it is a continuation byte, the cut
        // lies inside a character. With a three-byte character at 255 to 257, the cut at 256 moves
        // back to 255, where a lead byte ends the loop.
        while (!kept.isEmpty() && (quint8(bytes[kept.size()]) & 0xc0) == 0x80)
            kept.chop(1);
    }
    // Backslashes must be doubled before the quotes are escaped, or the backslash put before a
    // quote would be doubled too.
    QString text = QString::fromUtf8(kept);
    // Quoted and escaped as the server's debug line has always shown it.
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""));
    QString line = QLatin1Char('"') + text + QLatin1Char('"');
    if (kept.size() < bytes.size())
        line += QStringLiteral("... (cut: %1 bytes in all)").arg(bytes.size());
    return line;
}

QString RequestUrlLog::message(const void *connection, const QString &url, qint64 nowMs)
{
    auto it = state.find(connection);
    if (it == state.end()) {
        state.insert(connection, Connection{nowMs, 0});
        return quoted(url);
    }
    // Measured from the last line written, not the last message, so a steady stream still gets its
    // line. Written at 0, messages at 300 and 999 are counted, and one at 1000 is written with 2
    // left out.
    if (nowMs - it->lastMs < kIntervalMs) {
        if (it->leftOut < std::numeric_limits<int>::max())
            ++it->leftOut;
        return QString();
    }
    QString line = quoted(url);
    if (it->leftOut > 0)
        line += QStringLiteral(" (%1 messages of this connection left out since the line before)")
                    .arg(it->leftOut);
    *it = Connection{nowMs, 0};
    return line;
}

QString RequestUrlLog::forget(const void *connection, const QString &url)
{
    const auto it = state.constFind(connection);
    if (it == state.constEnd())
        return QString();
    const int leftOut = it->leftOut;
    // The key is only an address: an entry left behind would be taken for a later connection at
    // the same one.
    state.erase(it);
    if (leftOut == 0)
        return QString();
    return quoted(url) +
           QStringLiteral(" (%1 messages of this connection left out since the line before; "
                          "it has closed)")
               .arg(leftOut);
}

QString RepeatedLines::summary(const QString &line, int repeats)
{
    return QStringLiteral("%1 (repeated %2 more times within a second)").arg(line).arg(repeats);
}

QStringList RepeatedLines::line(const QString &text, qint64 nowMs)
{
    auto it = state.find(text);
    if (it == state.end()) {
        state.insert(text, Seen{nowMs, 0});
        return {text};
    }
    if (nowMs - it->sinceMs < kIntervalMs) {
        if (it->repeats < std::numeric_limits<int>::max())
            ++it->repeats;
        return {};
    }
    QStringList lines;
    if (it->repeats > 0)
        lines << summary(text, it->repeats);
    lines << text;
    *it = Seen{nowMs, 0};
    return lines;
}

QStringList RepeatedLines::due(qint64 nowMs)
{
    QStringList lines;
    for (auto it = state.begin(); it != state.end();) {
        if (nowMs - it->sinceMs < kIntervalMs) {
            ++it;
            continue;
        }
        if (it->repeats > 0)
            lines << summary(it.key(), it->repeats);
        // Erased even when it had repeats, so the next equal line counts as a first one and is
        // written at once.
        it = state.erase(it);
    }
    lines.sort(); // the same order whatever the hash's
    return lines;
}

qint64 RepeatedLines::nextDueMs() const
{
    qint64 next = -1;
    for (auto it = state.constBegin(); it != state.constEnd(); ++it)
        if (next < 0 || it->sinceMs + kIntervalMs < next)
            next = it->sinceMs + kIntervalMs;
    return next;
}

PageLog::PageLog(QObject *parent) : QObject(parent), summaries(new QTimer(this))
{
    clock.start();
    summaries->setSingleShot(true);
    connect(summaries, &QTimer::timeout, this, &PageLog::writeDue);
}

void PageLog::message(const void *connection, const QString &url)
{
    const QString line = urls.message(connection, url, clock.elapsed());
    if (!line.isNull())
        qDebug().noquote() << line;
}

void PageLog::closed(const void *connection, const QString &url)
{
    const QString line = urls.forget(connection, url);
    if (!line.isNull())
        qDebug().noquote() << line;
}

void PageLog::repeatable(const QString &line)
{
    for (const QString &text : repeats.line(line, clock.elapsed()))
        qDebug().noquote() << text;
    arm();
}

void PageLog::writeDue()
{
    for (const QString &text : repeats.due(clock.elapsed()))
        qDebug().noquote() << text;
    arm();
}

void PageLog::arm()
{
    // A running timer is left alone: a line added or renewed later falls due no earlier than the
    // one it waits for. If it fires too soon, due() returns nothing for the lines still counting
    // and this sets it again for the remainder.
    const qint64 next = repeats.nextDueMs();
    if (next < 0 || summaries->isActive())
        return;
    summaries->start(int(qMax<qint64>(0, next - clock.elapsed())));
}
