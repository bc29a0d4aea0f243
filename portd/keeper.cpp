/*
 * Accepts page connections and passes each one's descriptor to a registered service chosen by the
 * user who owns the page's socket. adopt sorts the listening sockets it is given and must succeed
 * before run, which waits in one poll loop for registrations, service messages, pages and the stop
 * descriptor. The list of services is the shared state: acceptRegistrations adds to it,
 * readService updates whether a service takes pages, route chooses from it and drop removes. A
 * registration lasts as long as its socket, which the keeper owns until drop closes it.
 */
#include "portd/keeper.h"

#include "portd/log.h"
#include "portd/sessions.h"
#include "portd/wire.h"
#include "web/sockdiag.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

void setNonBlocking(int fd)
{
    // F_SETFL replaces all the status flags, so the current ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Sends one byte saying what the packet is, with the descriptor `passed` attached, or none when it
// is negative. The kernel gives the receiver its own descriptor, so the caller still has to close
// this one. On false, errno is sendmsg's, and route decides by it.
bool sendPacket(int fd, char what, int passed)
{
    iovec iov = {&what, 1};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // CMSG_SPACE includes the padding, and the alignment lets the buffer be written through a
    // cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    }
    ssize_t sent;
    // MSG_DONTWAIT keeps a service that does not read from stalling the keeper; MSG_NOSIGNAL turns
    // a closed peer into an error instead of SIGPIPE.
    do
        sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

} // namespace

bool Keeper::adopt(const std::vector<int> &fds)
{
    for (int fd : fds) {
        // The last 1 asks for a listening socket. sd_is_socket gives 0 for no and a negative
        // number for an error, so only a positive answer counts.
        if (sd_is_socket(fd, AF_UNIX, SOCK_SEQPACKET, 1) > 0) {
            // The TCP test below passes 0 for family and port, which accepts IPv4 or IPv6 on any
            // port.
            registrationListeners.push_back(fd);
        } else if (sd_is_socket_inet(fd, 0, SOCK_STREAM, 1, 0) > 0) {
            portListeners.push_back(fd);
        } else {
            logLine(Priority::Err,
                    "descriptor %d is neither a listening SOCK_SEQPACKET Unix socket nor a "
                    "listening TCP socket",
                    fd);
            return false;
        }
        // The accept loops run until accept4 fails; on a blocking listener they would never return
        // to poll.
        setNonBlocking(fd);
    }
    // Without a registration socket no service could ever be reached. Having no port listener is
    // not refused.
    if (registrationListeners.empty()) {
        logLine(Priority::Err, "no registration socket was passed");
        return false;
    }
    return true;
}

void Keeper::acceptRegistrations(int listener)
{
    for (;;) {
        // Takes everything that is queued. Any failure ends the loop, and poll reports the
        // listener again if something is still waiting.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The kernel recorded these credentials when the peer connected, so the uid is not
        // something the peer states itself.
        ucred cred = {};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            length != sizeof cred) {
            logLine(Priority::Warning, "closed a registration whose peer cannot be found");
            ::close(fd);
            continue;
        }
        std::vector<Registration> now;
        for (const Service &s : services)
            now.push_back(s.r);
        // Checked before the service is added, against those already held.
        if (!registrationFits(now, cred.uid)) {
            logLine(Priority::Warning,
                    "closed a registration of user %u beyond the %d held at once (%d for one "
                    "user)",
                    unsigned(cred.uid), kMaxRegistrations, kMaxRegistrationsPerUser);
            ::close(fd);
            continue;
        }
        Service s;
        s.fd = fd;
        s.pid = int(cred.pid);
        s.session = sessionOf(cred.pid, cred.uid);
        s.r.id = nextId++;
        s.r.uid = cred.uid;
        // Serials grow with each registration, so a later one has the higher number.
        s.r.serial = nextSerial++;
        logLine(Priority::Info, "registered the service of user %u (pid %d, session %s)",
                unsigned(cred.uid), s.pid, s.session.empty() ? "none" : s.session.c_str());
        // From here the entry owns the descriptor, and drop is what closes it.
        services.push_back(s);
        // What it sent before the keeper ran counts before any page.
        if (!readService(services.back()))
            drop(services.size() - 1, Priority::Warning, "it sent what is not a registration");
    }
}

bool Keeper::readService(Service &service)
{
    for (;;) {
        char data[16];
        // The socket keeps message boundaries, so each recv gives one message. The loop drains
        // them all, and the last one read decides takesPages.
        const ssize_t got = ::recv(service.fd, data, sizeof data, MSG_DONTWAIT);
        // Nothing more to read is the normal end and keeps the service; an interrupted call is
        // left to the next poll. Other errors make the caller drop it.
        if (got < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (got == 0)
            return false;
        const std::optional<bool> takes = parseRegistrationMessage(data, long(got));
        if (!takes)
            return false;
        if (*takes != service.r.takesPages)
            logLine(Priority::Info, "the service of user %u (pid %d) %s", service.r.uid,
                    service.pid, *takes ? "takes pages" : "takes no pages now");
        service.r.takesPages = *takes;
        // The first valid message is answered, later ones are not. If the answer cannot be sent,
        // the registration ends.
        if (!service.answered) {
            if (!sendPacket(service.fd, portwire::kRegistered, -1))
                return false;
            service.answered = true;
        }
    }
}

void Keeper::drop(size_t index, Priority priority, const char *why)
{
    // Logged before the erase, which removes the entry and moves the later ones down: indexes and
    // references to them are not valid afterwards.
    logLine(priority, "the service of user %u (pid %d) is no longer registered: %s",
            services[index].r.uid, services[index].pid, why);
    ::close(services[index].fd);
    services.erase(services.begin() + long(index));
}

void Keeper::acceptPages(int listener)
{
    for (;;) {
        // Not made non-blocking: that flag belongs to the open file both processes share, so the
        // service receives a blocking socket.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        route(fd);
        ::close(fd); // passed on or refused: the keeper keeps nothing of it
    }
}

void Keeper::route(int connection)
{
    // The owner of the page's socket, asked of the kernel; where it cannot say, nobody's.
    sockaddr_storage peer = {}, self = {};
    // The ends are as the keeper sees them: the page's own socket has `peer` as its local address
    // and `self` as its remote one.
    socklen_t peerLength = sizeof peer, selfLength = sizeof self;
    std::optional<unsigned> owner;
    if (::getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 &&
        ::getsockname(connection, reinterpret_cast<sockaddr *>(&self), &selfLength) == 0)
        owner = sockDiagOwner(peer, self).owner;
    std::vector<Registration> now;
    for (Service &s : services) {
        // Asked anew for each connection, since a session's place can change while its service
        // stays registered.
        s.r.place = sessionPlace(s.session);
        now.push_back(s.r);
    }
    const std::optional<int> id = routeConnection(now, owner, logindRuns());
    if (!id) {
        if (owner)
            logLine(Priority::Info,
                    "closed a connection of user %u: no service of that user takes pages", *owner);
        else
            logLine(Priority::Warning, "closed a connection whose user cannot be found");
        return;
    }
    // The choice comes back as an id, because `now` is a copy; the entry with the descriptor is
    // looked up here.
    for (size_t i = 0; i < services.size(); ++i) {
        if (services[i].r.id != *id)
            continue;
        if (sendPacket(services[i].fd, portwire::kPassed, connection)) {
            logLine(Priority::Debug, "passed a connection of user %u to the service of pid %d",
                    *owner, services[i].pid);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full queue costs this page its connection, but the service stays registered.
            logLine(Priority::Info, "closed a connection of user %u: its service takes none now",
                    *owner);
        } else {
            // Any other error ends the registration. The index is stale after drop, so the return
            // below must follow. The page's connection is closed by acceptPages.
            drop(i, Priority::Err, std::strerror(errno));
        }
        return;
    }
}

int Keeper::run(int stopFd)
{
    for (;;) {
        // Rebuilt on each turn as registration listeners, services, port listeners, then the stop
        // descriptor. The index k below relies on this order.
        std::vector<pollfd> fds;
        for (int fd : registrationListeners)
            fds.push_back({fd, POLLIN, 0});
        for (const Service &s : services)
            fds.push_back({s.fd, POLLIN, 0});
        for (int fd : portListeners)
            fds.push_back({fd, POLLIN, 0});
        fds.push_back({stopFd, POLLIN, 0}); // a negative one is left out
        // No time-out: the keeper sleeps until a descriptor has something.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            logLine(Priority::Err, "poll: %s", std::strerror(errno));
            return 1;
        }
        // Looked at before any other work, so a stop takes effect even while pages are waiting.
        if (fds.back().revents)
            return 0;
        size_t k = 0;
        // Registrations first: a service that registered before a page connected serves it.
        for (int fd : registrationListeners)
            if (fds[k++].revents)
                acceptRegistrations(fd);
        // Descriptors are collected and dropped after the loop, because an erase inside it would
        // shift services against fds.
        std::vector<int> gone;
        for (size_t i = 0; i < services.size() && k < fds.size(); ++i) {
            const pollfd &p = fds[k];
            // New services sit at the end of the list and have no entry in fds. With one service
            // polled and one just accepted, i = 1 meets a port listener or the stop descriptor,
            // which differs, and the loop ends.
            if (p.fd != services[i].fd)
                break; // newly accepted ones are read next time
            ++k;
            if (p.revents && !readService(services[i]))
                gone.push_back(services[i].fd);
        }
        for (int fd : gone)
            for (size_t i = 0; i < services.size(); ++i)
                if (services[i].fd == fd) {
                    drop(i, Priority::Info, "it closed its registration, or sent what is not one");
                    break;
                }
        // Tried without looking at revents: the listeners are non-blocking, so one with nothing
        // waiting returns at once. A page that arrived during the work above is taken too.
        for (int fd : portListeners)
            acceptPages(fd);
    }
}
