#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// What a page's messages may write to the log. The log is a record for the administrator, not
// a channel for pages: a page that sends thousands of tiny messages must not write thousands of
// lines, nor lines of its own choosing of any length. Plain logic with the time passed in (a
// steady clock in milliseconds), so that it can be checked without waiting. Lives on the main
// thread.

// The request URL line of each connection: the first message of a connection writes it in full
// up to kMaxUrlBytes, beyond that cut and marked so; the later ones at most one line a second,
// which says how many were left out since the line before.
class RequestUrlLog
{
public:
    static constexpr int kMaxUrlBytes = 256;
    static constexpr qint64 kIntervalMs = 1000;

    // The line to write for a message of connection (any key that tells connections apart)
    // whose request URL is url, or a null string for none. The line reads as the server wrote
    // it before, the URL in double quotes.
    QString message(const void *connection, const QString &url, qint64 nowMs);
    // The connection has gone: what was left out since its last line, as a line (null for
    // nothing), and its state is dropped.
    QString forget(const void *connection, const QString &url);

    int connections() const { return state.size(); }

    // The URL as the line shows it: in quotes, cut after kMaxUrlBytes bytes of its UTF-8.
    static QString quoted(const QString &url);

private:
    struct Connection
    {
        qint64 lastMs = 0; // when its last line was written
        int leftOut = 0;   // messages since then that wrote none
    };
    QHash<const void *, Connection> state;
};

// Lines that a page can make the service write again and again (the pad's "ret = -1" and "open
// failed" for each message while it cannot be opened, and the like): the first of each is
// written word for word; repeats of it within a second are left out and counted, and told in
// one line once the second is over.
class RepeatedLines
{
public:
    static constexpr qint64 kIntervalMs = 1000;

    // The lines to write now for line: line itself, after the summary of the second before when
    // that second had repeats not told yet; nothing while it is being counted.
    QStringList line(const QString &line, qint64 nowMs);
    // The summaries due by nowMs ("open failed (repeated 41 more times in 1 s)"), each once; the
    // lines whose second is over and that were not repeated are forgotten.
    QStringList due(qint64 nowMs);
    // When the next summary may be due; -1 when nothing is counted.
    qint64 nextDueMs() const;

    static QString summary(const QString &line, int repeats);

    int tracked() const { return state.size(); }

private:
    struct Seen
    {
        qint64 sinceMs = 0; // when it was last written
        int repeats = 0;    // left out since
    };
    QHash<QString, Seen> state;
};

// The two above as the server uses them: each writes its lines with qDebug, on the steady
// clock, and the summaries of repeats are written once their second is over.

class PageLog : public QObject
{
    Q_OBJECT

public:
    explicit PageLog(QObject *parent = nullptr);

    // A text message of connection, whose request URL is url, has come.
    void message(const void *connection, const QString &url);
    // The connection has gone.
    void closed(const void *connection, const QString &url);
    // One of the lines a page's messages can make the service write again and again.
    void repeatable(const QString &line);

private:
    void writeDue();
    void arm();

    RequestUrlLog urls;
    RepeatedLines repeats;
    QElapsedTimer clock;
    QTimer *summaries;
};
