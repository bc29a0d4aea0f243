#pragma once

#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>

// The window's two connections to the virtual pad's control socket: one for the commands it
// sends (pen reports, buttons), one that watches the requests the pad receives. Both reconnect
// on their own while the pad's process is not there.
class PadLink : public QObject
{
    Q_OBJECT

public:
    explicit PadLink(const QString &socketPath, QObject *parent = nullptr);

    QString socketPath() const { return path; }
    bool isConnected() const { return commands.state() == QLocalSocket::ConnectedState; }

    // One line to the control socket; false when not connected, or when the pad has not
    // answered the last kMaxPending lines (the report is dropped rather than queued).
    bool send(const QString &line);

    static constexpr int kMaxPending = 64;

signals:
    void connectionChanged(bool connected);
    // One event line of `watch`: "opened", "feature 06 01 00 ...", "closed".
    void padRequest(const QString &line);
    // An answer "error ..." to a line sent; or "error not used: ..." for a socket that is not
    // this user's (another user's, in a folder others may write, answered by another user's
    // program), which the link never sends to.
    void commandFailed(const QString &answer);

private:
    void reconnect();
    bool trusted(QLocalSocket &socket);
    void refuse(const QString &problem);

    QString path;
    QLocalSocket commands;
    QLocalSocket watcher;
    QTimer retry;
    int pending = 0;
    QString refusal; // the last reason a socket was not used
};
