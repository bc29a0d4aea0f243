/*
 * Swaps in a process-wide Qt message handler for the object's lifetime and keeps the text of each
 * message, whatever its type, in a mutex-guarded list that tests query.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>

// Records every debug line, from any thread, as the default handler would print its text.
// One at a time per process.
class LogCapture
{
public:
    LogCapture()
    {
        // Set before the handler goes in, so the first message already finds its object.
        instance() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        instance() = nullptr;
    }

    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        // The copy is made under the lock, so callers can search it while other threads log.
        return recorded;
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        recorded.clear();
    }
    int count(const QString &line) const { return lines().count(line); }
    bool contains(const QString &line) const { return lines().contains(line); }

private:
    static LogCapture *&instance()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (LogCapture *self = instance()) {
            QMutexLocker lock(&self->mutex);
            self->recorded.append(text);
        }
        // Debug messages stay off the output unless the variable is set, even to an empty value.
        if (qEnvironmentVariableIsSet("PADX42_TEST_VERBOSE") || type != QtDebugMsg)
            qt_message_output(type, context, text);
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList recorded;
};
