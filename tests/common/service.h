#pragma once

#include "tests/common/childprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// The real padx42 binary, started beneath the virtual pad, as a user would run it.
class Service
{
public:
    Service() { process.setProcessChannelMode(QProcess::SeparateChannels); }
    ~Service() { stop(); }

    QString socketPath() const { return runtime.filePath(QStringLiteral("vpad.sock")); }

    bool start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("PADX42_VPAD_SOCKET"), socketPath());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        process.setProcessEnvironment(env);
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { errors += QString::fromUtf8(process.readAllStandardError()); });
        process.start(QStringLiteral("bash"),
                      {QStringLiteral(PADX42_VPAD_RUN), QStringLiteral("--lib"),
                       QStringLiteral(PADX42_VPAD_PRELOAD), QStringLiteral(PADX42_BINARY)});
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 15000) {
            if (errors.contains(QLatin1String("Chatserver listening on port 12349")) &&
                QFile::exists(socketPath()))
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
            QTest::qWait(20);
        }
        return false;
    }

    bool running() const { return process.state() == QProcess::Running; }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    // Everything the service wrote to its error output so far (its debug lines).
    QString log()
    {
        errors += QString::fromUtf8(process.readAllStandardError());
        return errors;
    }

    // How many starts the reader has served: its line for each ("start N served: the sign
    // command sent, ..."), after which the pad's reports are drawn; what reached the host before
    // it is dropped. A test that plays on the pad as soon as it has seen the sign command may lose
    // its first reports to that drop on a busy machine: it waits for this to grow instead.
    int startsServed() { return log().count(QLatin1String(" served: the sign command sent")); }

    // Whether a log of the service holds a report of AddressSanitizer or of
    // UndefinedBehaviorSanitizer.
    static bool hasSanitizerReport(const QString &text)
    {
        return text.contains(QLatin1String("ERROR: AddressSanitizer")) ||
               text.contains(QLatin1String("runtime error:"));
    }

    // One command to the virtual pad's control socket; returns its answer line, or an empty one
    // when none came within timeoutMs (a recorded signature plays in some 4 s).
    QString pad(const QString &command, int timeoutMs = 15000)
    {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (!socket.waitForConnected(5000))
            return QStringLiteral("error: no control socket");
        socket.write(command.toUtf8() + '\n');
        socket.flush();
        QElapsedTimer timer;
        timer.start();
        while (!socket.canReadLine() && timer.elapsed() < timeoutMs)
            socket.waitForReadyRead(100);
        return QString::fromUtf8(socket.readLine()).trimmed();
    }

    ChildProcess process;

private:
    QTemporaryDir runtime;
    QString errors;
};

// The virtual pad's stream of what the device received: "opened", "claimed 1",
// "feature 06 01 00 ...", "released 1", "closed".
class PadWatch : public QObject
{
public:
    bool open(const QString &socketPath)
    {
        QObject::connect(&socket, &QLocalSocket::readyRead, this, [this] {
            while (socket.canReadLine()) {
                const QString line = QString::fromUtf8(socket.readLine()).trimmed();
                if (line.startsWith(QLatin1String("ok")))
                    subscribed = true;
                else
                    events.append(line);
            }
        });
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("watch\n");
        socket.flush();
        // Events before the answer are not streamed: wait for it, so none is missed.
        return QTest::qWaitFor([this] { return subscribed; }, 5000);
    }

    // The feature reports received so far, as their command codes.
    QList<int> commands() const
    {
        QList<int> codes;
        for (const QString &e : events)
            if (e.startsWith(QLatin1String("feature 06 ")))
                codes.append(e.mid(11, 2).toInt(nullptr, 16));
        return codes;
    }

    QStringList events;
    QLocalSocket socket;
    bool subscribed = false;
};
