/*
 * Finds the uid that owns the socket at the far end of a connection, and decides whether that
 * owner is acceptable. peerOwner asks the kernel through sockDiagOwner first and reads the /proc
 * tables only when that question was not answered. Both ways look for the peer's own socket, so
 * the peer's address goes in as the local end and this process's as the remote one. A lookup that
 * finds no owner gives an empty result, which isPeerOwnerAllowed refuses.
 */
#include "web/peerowner.h"

#include "web/sockdiag.h"

#include <QFile>
#include <QList>
#include <QtEndian>

#include <cstring>
#include <netinet/in.h>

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
    // Exactly four characters must follow the colon. In "0100007F:3039" the colon is at 8 and the
    // size is 13, and hex 3039 gives port 12345.
    if (!ok || colon + 5 != text.size() || number > 0xffff)
        return false;
    // Both outputs are set before the address is checked, so they count only when the result is
    // true.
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
        // Copying the word as this machine stores it undoes the way it was printed. On a
        // little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which read in network
        // order are 127.0.0.1.
        std::memcpy(bytes + 4 * w, &word, 4);
    }
    return hex.size() == 32 ? QHostAddress(bytes) : QHostAddress(qFromBigEndian<quint32>(bytes));
}

std::optional<uint> socketOwner(const QByteArray &procNetTcp, const QByteArray &procNetTcp6,
                                const QHostAddress &local, quint16 localPort,
                                const QHostAddress &remote, quint16 remotePort)
{
    // The wanted ends are brought to the same form as the ends in the rows, so a mapped and a
    // plain IPv4 address match whichever side has which.
    const QHostAddress wantedLocal = plain(local), wantedRemote = plain(remote);
    std::optional<uint> owner;
    for (const QByteArray *table : {&procNetTcp, &procNetTcp6}) {
        const QList<QByteArray> lines = table->split('\n');
        for (int i = 1; i < lines.size(); ++i) { // the first line is the header
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
            const QList<QByteArray> f = lines[i].simplified().split(' ');
            // The size check also drops the empty piece after the last newline, and guards the
            // field indexes used below. The state is printed in hex, hence base 16.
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
            // The scan goes on after a match, through both tables, so that a second row with
            // another uid is noticed. Equal rows agree and do no harm; a uid that cannot be read
            // makes the whole answer empty.
            if (!ok || (owner && *owner != uid))
                return std::nullopt;
            owner = uid;
        }
    }
    return owner;
}

bool isPeerOwnerAllowed(std::optional<uint> owner, uint serviceUid)
{
    // The check for a value comes first: an unknown owner must not pass as uid 0.
    return owner && (*owner == 0 || *owner == serviceUid);
}

std::optional<uint> peerOwnerFromTables(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort)
{
    auto read = [](const char *path) {
        QFile file(QString::fromLatin1(path));
        // A table that cannot be opened becomes empty text, which has no rows after the header and
        // so matches nothing.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // An IPv4 peer may be an IPv6 socket that reached an IPv4 address: its row is in tcp6.
    const QByteArray tcp = plain(peer).protocol() == QAbstractSocket::IPv4Protocol
                               ? read("/proc/net/tcp")
                               : QByteArray();
    return socketOwner(tcp, read("/proc/net/tcp6"), peer, peerPort, self, selfPort);
}

std::optional<uint> peerOwnerFromKernel(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort, bool &answered)
{
    // Builds a socket address with port and address in network byte order. The address keeps the
    // form it came in: a v4-mapped one goes out as AF_INET6, not turned into IPv4 as for the
    // tables. For any other protocol the structure stays all zero.
    auto end = [](const QHostAddress &address, quint16 port) {
        sockaddr_storage s = {};
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&s);
            in->sin_family = AF_INET;
            in->sin_port = qToBigEndian(port);
            in->sin_addr.s_addr = qToBigEndian(address.toIPv4Address());
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = qToBigEndian(port);
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(in6->sin6_addr.s6_addr, bytes.c, 16);
        }
        return s;
    };
    const SockDiagAnswer answer = sockDiagOwner(end(peer, peerPort), end(self, selfPort));
    // Set before the owner is looked at, so that the caller can tell "no such socket" from "could
    // not ask": both return empty.
    answered = answer.answered;
    if (!answer.owner)
        return std::nullopt;
    return uint(*answer.owner);
}

std::optional<uint> peerOwner(const QHostAddress &peer, quint16 peerPort, const QHostAddress &self,
                              quint16 selfPort)
{
    bool answered = false;
    const std::optional<uint> owner = peerOwnerFromKernel(peer, peerPort, self, selfPort, answered);
    // An answer without an owner is final and does not lead to the slower walk of the tables.
    return answered ? owner : peerOwnerFromTables(peer, peerPort, self, selfPort);
}
