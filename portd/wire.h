#pragma once

// What padx42 and its port keeper (padx42-portd) say to each other over the registration socket,
// a SOCK_SEQPACKET Unix socket: each message is one packet.
//   service -> keeper  'A': this service takes pages now; 'I': it takes none (its session is not
//                      in front). The first one registers it.
//   keeper -> service  'R': registered; the keeper holds the port for this user.
//                      'P' with one descriptor (SCM_RIGHTS): a connected TCP socket of a page of
//                      this user, not read from; the service serves it.
// The keeper takes the service's user from the socket (SO_PEERCRED), never from a message.

namespace portwire {
constexpr char kSocketPath[] = "/run/padx42/portd.sock";
constexpr char kTakesPages = 'A';
constexpr char kTakesNone = 'I';
constexpr char kRegistered = 'R';
constexpr char kPassed = 'P';
} // namespace portwire
