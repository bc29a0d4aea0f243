/*
 * Takes log lines from whatever thread logs, holds them in a bounded queue and lets one detached
 * thread write them in batches. A message goes from the installed handler through push() into the
 * queue, and from take() to writeAll(). The mutex in LogQueue::State guards the queue, its counts
 * and its flags, while the handler finds the current writer through an atomically swapped shared
 * pointer. At the end the handler is taken out first, then the queue is drained, and only then is
 * the thread told to stop.
 */
#include "app/asynclog.h"

#include <QString>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

struct LogQueue::State
{
    mutable std::mutex mutex;
    std::condition_variable ready, empty;
    // A line, or (an empty bytes) a run of lines left out, counted.
    struct Entry
    {
        QByteArray bytes;
        quint64 leftOut = 0;
    };
    std::deque<Entry> entries;
    qint64 bytes = 0;    // queued, and in the batch being written
    qint64 inFlight = 0; // of those, in the batch being written
    quint64 leftOutTotal = 0;
    bool closed = false;
    bool taking = false; // a taken batch is being written
};

LogQueue::LogQueue() : d(std::make_unique<State>()) {}
LogQueue::~LogQueue() = default;

QByteArray LogQueue::leftOutLine(quint64 count)
{
    return QByteArray::number(count) +
           " log lines left out: the log was not read as fast as they came\n";
}

bool LogQueue::push(const QByteArray &line)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->closed)
        return false;
    // With 1048500 bytes held, a line of 100 would make 1048600, above the bound of 1048576, so it
    // is counted instead. One entry gathers a whole run of such lines; the next line that fits
    // ends the run, and later losses start a new count.
    if (d->bytes + line.size() > kMaxQueuedBytes) {
        if (d->entries.empty() || d->entries.back().leftOut == 0)
            d->entries.push_back(State::Entry{QByteArray(), 0});
        ++d->entries.back().leftOut;
        ++d->leftOutTotal;
        d->ready.notify_one();
        return false;
    }
    d->entries.push_back(State::Entry{line, 0});
    d->bytes += line.size();
    d->ready.notify_one();
    return true;
}

QByteArray LogQueue::take(int waitMs)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // The batch handed out before has been written.
    d->bytes -= d->inFlight;
    d->inFlight = 0;
    d->taking = false;
    d->empty.notify_all();
    d->ready.wait_for(lock, std::chrono::milliseconds(waitMs),
                      [this] { return !d->entries.empty() || d->closed; });
    QByteArray out;
    while (!d->entries.empty()) {
        const State::Entry &e = d->entries.front();
        out += e.leftOut > 0 ? leftOutLine(e.leftOut) : e.bytes;
        d->inFlight += e.bytes.size();
        d->entries.pop_front();
    }
    // Set under the same lock that emptied the queue, so drained() cannot take an empty queue for
    // a written one.
    d->taking = !out.isEmpty();
    if (!d->taking)
        d->empty.notify_all();
    return out;
}

void LogQueue::close()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->closed = true;
    d->ready.notify_all();
}

bool LogQueue::drained(int waitMs)
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->empty.wait_for(lock, std::chrono::milliseconds(waitMs),
                             [this] { return d->entries.empty() && !d->taking; });
}

qint64 LogQueue::queuedBytes() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->bytes;
}

quint64 LogQueue::leftOut() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->leftOutTotal;
}

namespace {

bool writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        // A signal can interrupt the write before any byte went out, so it is tried again. A short
        // write moves done on, and the next round sends only the rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

struct AsyncLog::Writer
{
    int fd;
    LogQueue queue;
    std::atomic<bool> stop{false};
    QtMessageHandler previous = nullptr;
};

namespace {
// The one installed; read by the handler on any thread, which holds it while it logs.
std::shared_ptr<AsyncLog::Writer> installed;
} // namespace

struct AsyncLogAccess
{
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);
};

AsyncLog::AsyncLog(int fd) : writer(std::make_shared<Writer>())
{
    writer->fd = fd;
    // The thread holds the writer too: were it stuck in a write at the end, it may outlive this.
    std::thread([w = writer] {
        for (;;) {
            const QByteArray batch = w->queue.take(200);
            // Empty after 200 ms without a line, or at once when the queue is closed; stop tells
            // the two apart.
            if (batch.isEmpty()) {
                if (w->stop)
                    return;
                continue;
            }
            writeAll(w->fd, batch);
        }
    }).detach();
    // Stored before the handler goes in, so that its first message finds the writer.
    std::atomic_store(&installed, writer);
    writer->previous = qInstallMessageHandler(&AsyncLogAccess::handler);
}

AsyncLog::~AsyncLog()
{
    qInstallMessageHandler(writer->previous);
    std::atomic_store(&installed, std::shared_ptr<Writer>());
    writer->queue.drained(1000);
    // Set before close(), because closing wakes the thread, which could otherwise go round again
    // with stop still false.
    writer->stop = true;
    writer->queue.close();
}

const LogQueue &AsyncLog::queue() const
{
    return writer->queue;
}

void AsyncLogAccess::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // This copy keeps the writer alive until the line is dealt with, even if the destructor clears
    // the shared pointer meanwhile. A call that loads it after the clearing writes to stderr
    // itself.
    const std::shared_ptr<AsyncLog::Writer> w = std::atomic_load(&installed);
    const QByteArray line = qFormatLogMessage(type, context, text).toLocal8Bit() + '\n';
    if (!w) {
        writeAll(2, line);
        return;
    }
    if (type == QtFatalMsg) {
        // The process ends next: what is queued, then this, as they are.
        w->queue.drained(1000);
        writeAll(w->fd, line);
        return;
    }
    w->queue.push(line);
}
