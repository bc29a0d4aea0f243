/*
 * Keeps the server in the right port mode: listening itself, or taking connections passed over a
 * Unix socket. A timer drives check, which looks at the directory and either sets the mode or
 * tries to register. While fd is open the registration stands, check does nothing, and the
 * notifier runs readKeeper, which hands passed connections to the server. Failures on an open
 * registration go through lose, which resets fd so that check can start over.
 */
#include "web/portkeeper.h"

#include "portd/wire.h"
#include "web/chatserver.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Root's and written to by no one else: what lies in it was put there by the system.
bool rootsOwn(const QByteArray &path, mode_t type)
{
    // lstat judges a symbolic link itself, so a link is refused whatever it points to. The write
    // bits count only for a directory: mode 0755 passes, 0775 does not.
    struct stat st = {};
    return ::lstat(path.constData(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == 0 &&
           (type != S_IFDIR || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// A connected TCP socket, as the keeper passes; anything else is closed unused.
bool isTcpStream(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_storage self = {};
    socklen_t selfLength = sizeof self;
    // The stream type alone would also admit a Unix stream socket, hence the look at the address
    // family.
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
           ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) == 0 &&
           (self.ss_family == AF_INET || self.ss_family == AF_INET6);
}

constexpr int kCheckMs = 1000;

} // namespace

PortKeeper::Place PortKeeper::place(const QString &directory)
{
    const QByteArray dir = directory.toLocal8Bit();
    // The directory comes first, because whoever can write to it could replace the entries checked
    // below. With both entries there, the socket wins over "takeover".
    if (!rootsOwn(dir, S_IFDIR))
        return Place::Absent;
    if (rootsOwn(dir + "/portd.sock", S_IFSOCK))
        return Place::Socket;
    if (rootsOwn(dir + "/takeover", S_IFREG))
        return Place::Coming;
    return Place::Absent;
}

PortKeeper::PortKeeper(ChatServer *chatServer, QObject *parent)
    : QObject(parent), server(chatServer)
{
    retry = new QTimer(this);
    retry->setInterval(kCheckMs);
    connect(retry, &QTimer::timeout, this, &PortKeeper::check);
    // The timer keeps running while registered; check then returns at once. The direct call below
    // spares the first second of waiting. registeredChanged cannot come from within this
    // constructor, since registered is set only from the notifier.
    retry->start();
    check();
}

PortKeeper::~PortKeeper()
{
    if (fd >= 0)
        ::close(fd);
}

void PortKeeper::check()
{
    if (fd >= 0)
        return;
    const Place now = place();
    if (now == Place::Socket) {
        tryRegister();
        return;
    }
    if (now == Place::Coming) {
        // This runs every second while the state lasts, so the mode is logged and set only on a
        // change.
        if (server->portMode() != ChatServer::TakesPassedSockets) {
            qDebug() << "port: the system takes the port once older services let go of it";
            server->setPortMode(ChatServer::TakesPassedSockets);
        }
        reportedListening = false;
        return;
    }
    // The flag lets setPortMode be called once even if the server's mode is ListensItself from the
    // start; later ticks then do nothing.
    if (server->portMode() != ChatServer::ListensItself || !reportedListening) {
        qDebug() << "port: this service listens itself";
        reportedListening = true;
        server->setPortMode(ChatServer::ListensItself);
    }
}

void PortKeeper::tryRegister()
{
    // SOCK_SEQPACKET keeps message bounds, so one recvmsg takes one message. SOCK_NONBLOCK keeps
    // connect from holding up the main thread, and SOCK_CLOEXEC keeps the socket out of started
    // programs.
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the copy stops one byte short of its end, so the path stays
    // terminated.
    std::strncpy(address.sun_path, portwire::kSocketPath, sizeof address.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(s);
        // A socket no keeper is behind (left by a stopped system): this service serves itself.
        if (error == ECONNREFUSED || error == ENOENT) {
            if (server->portMode() != ChatServer::ListensItself) {
                qDebug() << "port: the keeper's socket is there but no keeper; this service "
                            "listens itself";
                server->setPortMode(ChatServer::ListensItself);
            }
        }
        // Other errors, such as EAGAIN from a full queue, leave the mode as it is until the next
        // tick.
        return;
    }
    // Set before sendState and lose, which both work on fd.
    fd = s;
    // The system holds the port: never compete for it, also before the keeper answers.
    server->setPortMode(ChatServer::TakesPassedSockets);
    reportedListening = false;
    if (!sendState()) {
        lose("it takes no registration");
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &PortKeeper::readKeeper);
}

bool PortKeeper::sendState()
{
    const char state = takesPages ? portwire::kTakesPages : portwire::kTakesNone;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process. A full send buffer counts as a failure too.
    return ::send(fd, &state, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

void PortKeeper::setTakesPages(bool takes)
{
    // Kept without a registration as well, so the next one starts with the current value.
    takesPages = takes;
    if (fd >= 0 && !sendState())
        lose("it takes no message");
}

void PortKeeper::readKeeper()
{
    // Takes all waiting messages until recvmsg would block. Returning on EINTR loses nothing, as
    // the notifier fires again while data waits.
    for (;;) {
        char what = 0;
        iovec iov = {&what, 1};
        // Room for four descriptors although a valid message carries one, so surplus ones arrive
        // and can be closed below. The alignment is needed because headers are read in place.
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message = {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            lose(std::strerror(errno));
            return;
        }
        if (got == 0) {
            lose("the keeper closed the registration");
            return;
        }
        QList<int> fds;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            // cmsg_len includes the header: with a 16-byte header, a length of 24 gives 8 / 4 = 2
            // descriptors.
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int passed = -1;
                // Copied bytewise, since the data need not be aligned for an int.
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.append(passed);
            }
        }
        // MSG_TRUNC marks a message longer than the one byte read, MSG_CTRUNC descriptors that did
        // not fit.
        const bool whole = !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && got == 1;
        if (whole && what == portwire::kPassed && fds.size() == 1 && isTcpStream(fds[0])) {
            // From here the descriptor is the server's to close.
            server->takeConnection(fds[0]);
            continue;
        }
        // Received descriptors belong to this process, so whatever was not handed on must be
        // closed or it would leak.
        for (int passed : fds)
            ::close(passed);
        if (whole && what == portwire::kRegistered && fds.isEmpty()) {
            if (!registered) {
                registered = true;
                qDebug() << "port: held by the system for this user";
                emit registeredChanged(true);
            }
            continue;
        }
        qDebug() << "the port keeper sent what is no message of it; registering again";
        lose("an unknown message");
        return;
    }
}

void PortKeeper::lose(const char *why)
{
    qDebug() << "port: no longer registered with the keeper:" << why;
    // Later: this may run in the notifier's own signal.
    if (notifier) {
        // Disabled before the close below, so it does not go on watching a descriptor number that
        // may be reused.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    notifier = nullptr;
    ::close(fd);
    fd = -1;
    // fd and notifier are already reset, so a slot that calls setTakesPages does not send on a
    // closed descriptor. A registration that was never answered waits for the next tick, which
    // keeps a refusing keeper from being tried in a tight loop.
    if (registered) {
        registered = false;
        emit registeredChanged(false);
        // A keeper that served goes (restarted, or an upgrade): register again at once. The
        // socket stays the system's meanwhile, and a keeper that starts takes the registrations
        // waiting for it before the pages.
        QTimer::singleShot(0, this, &PortKeeper::check);
    }
}
