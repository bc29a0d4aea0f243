#pragma once

#include <QObject>

class ChatServer;
class QSocketNotifier;
class QTimer;

// This service's side of the port keeper (padx42-portd, portd/wire.h): where the system holds
// the port, the service registers over the keeper's Unix socket and serves the connections the
// keeper passes it, instead of listening itself; where it does not, the service listens as it
// always has. Lives on the main thread; never blocks.
class PortKeeper : public QObject
{
    Q_OBJECT

public:
    // Where the port stands on this machine: the keeper's socket is there (Socket), or the package
    // is waiting for older services to let go of the port before the system takes it (Coming, a
    // file "takeover" beside the socket); either only in a directory of root's that no one else
    // may write to.
    enum class Place { Absent, Socket, Coming };
    static Place place(const QString &directory = QStringLiteral("/run/padx42"));

    // Registers at once where the keeper is there, and checks again every second: a keeper that
    // appears is registered with and the server lets go of the port; one that is turned off (its
    // socket gone) leaves the server to listen itself.
    explicit PortKeeper(ChatServer *server, QObject *parent = nullptr);
    ~PortKeeper() override;

    bool isRegistered() const { return registered; }

public slots:
    // Whether this service takes pages (its session is in front): told to the keeper, which
    // passes it none while it does not.
    void setTakesPages(bool takes);

signals:
    void registeredChanged(bool registered);

private:
    void check();
    void tryRegister();
    void readKeeper();
    void lose(const char *why);
    bool sendState();

    ChatServer *server;
    QSocketNotifier *notifier = nullptr;
    QTimer *retry;
    int fd = -1;
    bool takesPages = true;
    bool registered = false;
    bool reportedListening = false;
};
