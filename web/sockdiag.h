#pragma once

#include <optional>
#include <sys/socket.h>

// The owner (uid) of the TCP socket at the other end of a loopback connection, asked of the
// kernel for exactly that socket (sock_diag). Plain C++, for padx42 (web/peerowner) and for the
// port keeper, which links no Qt Network.

struct SockDiagAnswer
{
    bool answered = false;         // false: the kernel could not be asked (no sock_diag here)
    std::optional<unsigned> owner; // empty when the kernel has no such socket, or it is over
};

// The socket whose own end is peer and whose other end is self (both AF_INET or AF_INET6; an
// IPv4 address in v4-mapped IPv6 form counts as IPv4, since an IPv6 socket that reached an IPv4
// address is found by the IPv4 question). Ends of two families are not asked.
SockDiagAnswer sockDiagOwner(const sockaddr_storage &peer, const sockaddr_storage &self);
