#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <memory>

// The service's log lines, written so that no thread that logs ever waits for the log's reader.
// Qt's own handler writes each line to stderr at once; behind a pipe (the launcher's capped log,
// systemd-cat) a reader that falls behind fills the pipe, and then every qDebug of the main
// thread waits: the active page's ink and replies with it. Here the lines go to a queue of at
// most kMaxQueuedBytes, and a thread of its own writes them; lines beyond the bound are left out
// and counted, and the count is written in their place ("N log lines left out: ..."), so the
// record says that something is missing and how much.

// The queue alone, plain: any thread may push, one thread takes.
class LogQueue
{
public:
    static constexpr qint64 kMaxQueuedBytes = 1024 * 1024;

    LogQueue();
    ~LogQueue();
    LogQueue(const LogQueue &) = delete;
    LogQueue &operator=(const LogQueue &) = delete;

    // Queues one line (its newline included); false when it was left out, the queue being full.
    // Never waits for the taker.
    bool push(const QByteArray &line);
    // What is queued, in order, the counts of lines left out written where they were left out;
    // waits up to waitMs for something to come. Empty once closed and drained. What it hands
    // out counts towards the bound until the next take(): the taker is writing it.
    QByteArray take(int waitMs);
    // No more lines are taken in; take() hands out what is left.
    void close();
    // Waits up to waitMs until everything pushed has been taken; true when it has.
    bool drained(int waitMs);

    qint64 queuedBytes() const; // queued, and handed out but not yet written
    quint64 leftOut() const;    // in all, since it was made

    static QByteArray leftOutLine(quint64 count);

private:
    struct State;
    std::unique_ptr<State> d;
};

// Installs the handler for the life of this object: lines formatted as Qt's own handler does
// (qFormatLogMessage, QT_MESSAGE_PATTERN), written to fd by a thread of its own. A fatal
// message is written at once, in the calling thread, before Qt ends the process. At its end it
// waits up to a second for what is queued, and puts the handler before it back.
class AsyncLog
{
public:
    explicit AsyncLog(int fd = 2);
    ~AsyncLog();
    AsyncLog(const AsyncLog &) = delete;
    AsyncLog &operator=(const AsyncLog &) = delete;

    const LogQueue &queue() const;

    struct Writer; // the queue, the descriptor and the thread's share

private:
    std::shared_ptr<Writer> writer;
};
