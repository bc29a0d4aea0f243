#include "virtualpad/window/padlink.h"

PadLink::PadLink(const QString &socketPath, QObject *parent) : QObject(parent), path(socketPath)
{
    connect(&commands, &QLocalSocket::connected, this, [this] {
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

    connect(&watcher, &QLocalSocket::connected, this, [this] { watcher.write("watch\n"); });
    connect(&watcher, &QLocalSocket::disconnected, this, [this] { retry.start(); });
    connect(&watcher, &QLocalSocket::errorOccurred, this, [this] { retry.start(); });
    connect(&watcher, &QLocalSocket::readyRead, this, [this] {
        while (watcher.canReadLine()) {
            const QString line = QString::fromUtf8(watcher.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("ok")) && !line.isEmpty())
                emit padRequest(line);
        }
    });

    retry.setInterval(500);
    retry.setSingleShot(true);
    connect(&retry, &QTimer::timeout, this, &PadLink::reconnect);
    QTimer::singleShot(0, this, &PadLink::reconnect); // once the window listens
}

void PadLink::reconnect()
{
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
    if (!isConnected() || pending >= kMaxPending)
        return false;
    commands.write(line.toUtf8() + '\n');
    ++pending;
    return true;
}
