/*
 * Keeps two connections to the control socket, one for lines sent and their answers, one for the
 * event lines that follow "watch". A loss, an error or a refusal starts the shared retry timer,
 * whose timeout runs reconnect. That checks the socket's place before connecting, and trusted
 * checks the peer once connected, before anything is written to it.
 */
#include "virtualpad/window/padlink.h"

#include "virtualpad/socket_path.h"

#include <unistd.h>

PadLink::PadLink(const QString &socketPath, QObject *parent) : QObject(parent), path(socketPath)
{
    connect(&commands, &QLocalSocket::connected, this, [this] {
        if (!trusted(commands))
            return;
        // Answers still owed on an earlier connection will not come on this one; left in the
        // count, they would use up room under kMaxPending.
        pending = 0;
        emit connectionChanged(true);
    });
    connect(&commands, &QLocalSocket::disconnected, this, [this] {
        emit connectionChanged(false);
        retry.start();
    });
    connect(&commands, &QLocalSocket::errorOccurred, this, [this] { retry.start(); });
    connect(&commands, &QLocalSocket::readyRead, this, [this] {
        while (commands.canReadLine()) {
            const QString answer = QString::fromUtf8(commands.readLine()).trimmed();
            if (pending > 0)
                --pending;
            if (answer.startsWith(QLatin1String("error")))
                emit commandFailed(answer);
        }
    });

    connect(&watcher, &QLocalSocket::connected, this, [this] {
        if (trusted(watcher))
            watcher.write("watch\n");
    });
    connect(&watcher, &QLocalSocket::disconnected, this, [this] { retry.start(); });
    connect(&watcher, &QLocalSocket::errorOccurred, this, [this] { retry.start(); });
    connect(&watcher, &QLocalSocket::readyRead, this, [this] {
        while (watcher.canReadLine()) {
            const QString line = QString::fromUtf8(watcher.readLine()).trimmed();
            // The "ok" that answers "watch" is no event and is left out.
            if (!line.startsWith(QLatin1String("ok")) && !line.isEmpty())
                emit padRequest(line);
        }
    });

    retry.setInterval(500);
    // Several signals may start the timer for one loss; each start only restarts the wait, so one
    // reconnect follows.
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &PadLink::reconnect);
    QTimer::singleShot(0, this, &PadLink::reconnect); // once the window listens
}

bool PadLink::trusted(QLocalSocket &socket)
{
    const std::string problem = vpad::checkSocketPeer(int(socket.socketDescriptor()), ::getuid());
    if (problem.empty())
        return true;
    refuse(QString::fromStdString(problem));
    socket.abort();
    return false;
}

void PadLink::refuse(const QString &problem)
{
    // Once for each new reason, not at every retry.
    if (problem != refusal)
        emit commandFailed(QStringLiteral("error not used: %1").arg(problem));
    refusal = problem;
    retry.start();
}

void PadLink::reconnect()
{
    // Pen lines go only to a socket of this user's own (or root's), in a folder no one else
    // may put a socket in.
    const std::string problem = vpad::checkSocketPlace(path.toStdString(), ::getuid(), false);
    if (!problem.empty()) {
        refuse(QString::fromStdString(problem));
        return;
    }
    // Only a socket that is down is connected, so losing one connection leaves the other alone.
    if (commands.state() == QLocalSocket::UnconnectedState)
        commands.connectToServer(path);
    if (watcher.state() == QLocalSocket::UnconnectedState)
        watcher.connectToServer(path);
    if (commands.state() == QLocalSocket::UnconnectedState ||
        watcher.state() == QLocalSocket::UnconnectedState)
        retry.start();
}

bool PadLink::send(const QString &line)
{
    // With a report every 5 ms, 64 unanswered lines are about 0.32 seconds of drawing.
    if (!isConnected() || pending >= kMaxPending)
        return false;
    commands.write(line.toUtf8() + '\n');
    ++pending;
    return true;
}
