#include "web/sockdiag.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kTcpTimeWait = 6; // the kernel's TCP_TIME_WAIT

// One end as the question needs it: family, address bytes (network order), port.
struct End
{
    int family = AF_UNSPEC;
    unsigned char address[16] = {};
    unsigned short port = 0; // network order
};

End endOf(const sockaddr_storage &s)
{
    End e;
    if (s.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&s);
        e.family = AF_INET;
        std::memcpy(e.address, &in->sin_addr, 4);
        e.port = in->sin_port;
    } else if (s.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&s);
        e.port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            e.family = AF_INET;
            std::memcpy(e.address, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.address, in6->sin6_addr.s6_addr, 16);
        }
    }
    return e;
}

} // namespace

SockDiagAnswer sockDiagOwner(const sockaddr_storage &peer, const sockaddr_storage &self)
{
    SockDiagAnswer answer;
    const End source = endOf(peer), destination = endOf(self);
    if (source.family == AF_UNSPEC || source.family != destination.family)
        return answer;
    const bool ipv4 = source.family == AF_INET;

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
    // The socket whose own end is the peer's and whose other end is this one's.
    inet_diag_sockid &id = message.request.id;
    id.idiag_sport = source.port;
    id.idiag_dport = destination.port;
    id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::memcpy(id.idiag_src, source.address, ipv4 ? 4 : 16);
    std::memcpy(id.idiag_dst, destination.address, ipv4 ? 4 : 16);

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return answer;
    // The kernel answers while the request is sent; the time-out only guards against a kernel
    // that never does.
    const timeval timeout = {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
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
        return answer;
    const char *body = reply + NLMSG_ALIGN(sizeof(nlmsghdr));
    if (header->nlmsg_type == NLMSG_ERROR) {
        // No such socket is an answer; anything else means the question could not be asked.
        answer.answered = header->nlmsg_len >= NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(nlmsgerr) &&
                          reinterpret_cast<const nlmsgerr *>(body)->error == -ENOENT;
        return answer;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_ALIGN(sizeof(nlmsghdr)) + sizeof(inet_diag_msg))
        return answer;
    answer.answered = true;
    const auto *found = reinterpret_cast<const inet_diag_msg *>(body);
    // A connection that is over belongs to no process any more (the kernel gives uid 0).
    if (found->idiag_state != kTcpTimeWait)
        answer.owner = found->idiag_uid;
    return answer;
}
