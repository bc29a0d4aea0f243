#pragma once

// Where the control socket lives, and whose it must be. Shared by the server (the preload
// library) and its clients (padx42-vpadctl, the pad window). Plain functions.
//
// The place: $PADX42_VPAD_SOCKET, else $XDG_RUNTIME_DIR/padx42-vpad.sock, else
// ${TMPDIR:-/tmp}/padx42-vpad-$UID/vpad.sock, in a folder of mode 0700 that the server makes.
//
// Whose: pen lines are a signature, so neither side uses a socket, nor a folder it sits in, that
// belongs to another user (root's are fine), nor a folder others may write (unless it is sticky,
// as /tmp is: then no one else may take away or replace this user's socket); and a client talks
// only to a server of its own user or root's. This holds for a path given explicitly too.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace vpad {

std::string defaultSocketPath();

// The private folder the socket goes in when there is neither $PADX42_VPAD_SOCKET nor
// $XDG_RUNTIME_DIR: ${TMPDIR:-/tmp}/padx42-vpad-UID.
std::string privateSocketFolder(uid_t uid);

// What is wrong with a folder that holds the socket, given its stat, for a process of uid;
// empty when nothing is. privateFolder: the folder the server makes for itself, which must be
// this user's own and closed to everyone else (0700 or narrower).
std::string folderProblem(const struct stat &st, uid_t uid, bool privateFolder);
// What is wrong with what lies at the socket's path (lstat); empty when nothing is.
std::string socketProblem(const struct stat &st, uid_t uid);
// What is wrong with the user at the other end of a connected socket; empty when nothing is.
std::string peerProblem(uid_t peer, uid_t uid);

// The checks above on the file system: the folder of path (made with mode 0700 first when
// make is set and it is the private folder of defaultSocketPath), and the socket at path when
// there is one. Empty when the server may listen, or a client connect, there; else a sentence
// that names the path and the reason.
std::string checkSocketPlace(const std::string &path, uid_t uid, bool make);
// The same for the other end of connected socket fd (SO_PEERCRED).
std::string checkSocketPeer(int fd, uid_t uid);

} // namespace vpad
