#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <optional>

// Which local user a loopback connection comes from, read from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6): the owner of the socket at the connection's other end.
// Plain functions; any thread.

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

// The owner of the socket at the other end of a connection of this process, from this
// process's network namespace: the tables read now.
std::optional<uint> peerOwner(const QHostAddress &peer, quint16 peerPort,
                              const QHostAddress &self, quint16 selfPort);
