#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <optional>

// Which local user a loopback connection comes from: the owner of the socket at the connection's
// other end, in the kernel's socket tables (/proc/net/tcp and /proc/net/tcp6, or the same asked
// of the kernel for one socket). Any thread.

// An address as those tables print it: hex digits of 32-bit words in this machine's byte order
// (8 for IPv4, 32 for IPv6). A null address when the text is not one.
QHostAddress procNetAddress(const QByteArray &hex);

// The owner (uid) of the socket whose own end is local:localPort and whose other end is
// remote:remotePort, from the text of /proc/net/tcp and /proc/net/tcp6. An IPv4 end is also
// found where the tables show it as a v4-mapped IPv6 address (::ffff:127.0.0.1, the form an
// IPv6 socket that reached an IPv4 address has). Rows in TIME_WAIT belong to no process any
// more (the kernel shows uid 0 for them) and are passed over. Empty when no row has those
// ends, or two rows that do disagree.
std::optional<uint> socketOwner(const QByteArray &procNetTcp, const QByteArray &procNetTcp6,
                                const QHostAddress &local, quint16 localPort,
                                const QHostAddress &remote, quint16 remotePort);

// The close reason, with close code 1008, for a connection that isPeerOwnerAllowed refuses.
constexpr char kOtherUserCloseReason[] = "connection from another user";

// Whether a connection whose other end belongs to owner may drive the pad of a service run by
// serviceUid: root's programs and the service's own user's; never one whose owner is unknown.
bool isPeerOwnerAllowed(std::optional<uint> owner, uint serviceUid);

// The owner of the socket at the other end of a connection of this process, in this process's
// network namespace, looked up now: asked of the kernel for exactly that socket (sock_diag), which
// costs microseconds; where the kernel does not answer such questions, read from the tables,
// which costs a walk of the kernel's whole connection table (milliseconds).
std::optional<uint> peerOwner(const QHostAddress &peer, quint16 peerPort,
                              const QHostAddress &self, quint16 selfPort);

// The two ways, for the tests. The first is empty (no owner) when the kernel has no such socket,
// and sets answered to false when it could not be asked.
std::optional<uint> peerOwnerFromKernel(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort,
                                        bool &answered);
std::optional<uint> peerOwnerFromTables(const QHostAddress &peer, quint16 peerPort,
                                        const QHostAddress &self, quint16 selfPort);
