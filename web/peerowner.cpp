#include "web/peerowner.h"

#include <QFile>
#include <QList>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kTcpTimeWait = 6; // the kernel's TCP_TIME_WAIT, "06" in the tables

// IPv4 for a v4-mapped IPv6 address, so that both forms of one end compare equal.
QHostAddress plain(const QHostAddress &address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    static const quint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.c, mapped, sizeof mapped) != 0)
        return address;
    return QHostAddress(qFromBigEndian<quint32>(bytes.c + 12));
}

// "0100007F:3039" as an address and a port; false when it is not one.
bool parseEnd(const QByteArray &text, QHostAddress &address, quint16 &port)
{
    const int colon = text.indexOf(':');
    if (colon < 0)
        return false;
    bool ok = false;
    const uint number = text.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || colon + 5 != text.size() || number > 0xffff)
        return false;
    address = procNetAddress(text.left(colon));
    port = quint16(number);
    return !address.isNull();
}

} // namespace

QHostAddress procNetAddress(const QByteArray &hex)
{
    if (hex.size() != 8 && hex.size() != 32)
        return QHostAddress();
    quint8 bytes[16];
    for (int w = 0; w < hex.size() / 8; ++w) {
        bool ok = false;
        const quint32 word = hex.mid(w * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return QHostAddress();
        std::memcpy(bytes + 4 * w, &word, 4);
    }
    return hex.size() == 32 ? QHostAddress(bytes) : QHostAddress(qFromBigEndian<quint32>(bytes));
}

std::optional<uint> socketOwner(const QByteArray &procNetTcp, const QByteArray &procNetTcp6,
                                const QHostAddress &local, quint16 localPort,
                                const QHostAddress &remote, quint16 remotePort)
{
    const QHostAddress wantedLocal = plain(local), wantedRemote = plain(remote);
    std::optional<uint> owner;
    for (const QByteArray *table : {&procNetTcp, &procNetTcp6}) {
        const QList<QByteArray> lines = table->split('\n');
        for (int i = 1; i < lines.size(); ++i) { // the first line is the header
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
            const QList<QByteArray> f = lines[i].simplified().split(' ');
            if (f.size() < 10 || f[3].toInt(nullptr, 16) == kTcpTimeWait)
                continue;
            QHostAddress ownAddress, otherAddress;
            quint16 ownPort = 0, otherPort = 0;
            if (!parseEnd(f[1], ownAddress, ownPort) || ownPort != localPort ||
                !parseEnd(f[2], otherAddress, otherPort) || otherPort != remotePort ||
                plain(ownAddress) != wantedLocal || plain(otherAddress) != wantedRemote)
                continue;
            bool ok = false;
            const uint uid = f[7].toUInt(&ok);
            if (!ok || (owner && *owner != uid))
                return std::nullopt;
            owner = uid;
        }
    }
    return owner;
}

bool isPeerOwnerAllowed(std::optional<uint> owner, uint serviceUid)
{
    return owner && (*owner == 0 || *owner == serviceUid);
}

std::optional<uint> peerOwnerFromTables(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort)
{
    auto read = [](const char *path) {
        QFile file(QString::fromLatin1(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // An IPv4 peer may be an IPv6 socket that reached an IPv4 address: its row is in tcp6.
    const QByteArray tcp = plain(peer).protocol() == QAbstractSocket::IPv4Protocol
                               ? read("/proc/net/tcp")
                               : QByteArray();
    return socketOwner(tcp, read("/proc/net/tcp6"), peer, peerPort, self, selfPort);
}

std::optional<uint> peerOwnerFromKernel(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort,
                                        bool &answered)
{
    answered = false;
    const QHostAddress source = plain(peer), destination = plain(self);
    const bool ipv4 = source.protocol() == QAbstractSocket::IPv4Protocol;
    if (ipv4 != (destination.protocol() == QAbstractSocket::IPv4Protocol))
        return std::nullopt;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The socket whose own end is the peer's and whose other end is this one's. An IPv6
    // socket that reached an IPv4 address is found by the IPv4 question as well.
    inet_diag_sockid &id = message.request.id;
    id.idiag_sport = qToBigEndian(peerPort);
    id.idiag_dport = qToBigEndian(selfPort);
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (ipv4) {
        id.idiag_src[0] = qToBigEndian(source.toIPv4Address());
        id.idiag_dst[0] = qToBigEndian(destination.toIPv4Address());
    } else {
        const Q_IPV6ADDR src = source.toIPv6Address(), dst = destination.toIPv6Address();
        std::memcpy(id.idiag_src, src.c, 16);
        std::memcpy(id.idiag_dst, dst.c, 16);
    }

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    // The kernel answers while the request is sent; the time-out only guards against a kernel
    // that never does.
    const timeval timeout = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    std::optional<uint> owner;
    alignas(nlmsghdr) char reply[1024];
    ssize_t length = -1;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel),
                 sizeof kernel) == ssize_t(sizeof message)) {
        do
            length = ::recv(fd, reply, sizeof reply, 0);
        while (length < 0 && errno == EINTR);
    }
    ::close(fd);
    const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
    if (length < ssize_t(sizeof(nlmsghdr)) || header->nlmsg_len > size_t(length))
        return std::nullopt;
    const char *body = reply + NLMSG_ALIGN(sizeof(nlmsghdr));
    if (header->nlmsg_type == NLMSG_ERROR) {
        // No such socket is an answer; anything else means the question could not be asked.
        answered = header->nlmsg_len >= NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(nlmsgerr) &&
                   reinterpret_cast<const nlmsgerr *>(body)->error == -ENOENT;
        return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(inet_diag_msg))
        return std::nullopt;
    answered = true;
    const auto *found = reinterpret_cast<const inet_diag_msg *>(body);
    // A connection that is over belongs to no process any more (the kernel gives uid 0).
    if (found->idiag_state == kTcpTimeWait)
        return std::nullopt;
    owner = found->idiag_uid;
    return owner;
}

std::optional<uint> peerOwner(const QHostAddress &peer, quint16 peerPort,
                              const QHostAddress &self, quint16 selfPort)
{
    bool answered = false;
    const std::optional<uint> owner =
        peerOwnerFromKernel(peer, peerPort, self, selfPort, answered);
    return answered ? owner : peerOwnerFromTables(peer, peerPort, self, selfPort);
}
