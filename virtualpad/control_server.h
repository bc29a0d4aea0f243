#pragma once

// The control socket: a Unix stream socket that speaks the line protocol of commands.h to any
// number of connections, one thread each.

#include <string>

namespace vpad {

// Listens at path (mode 0600) on a thread of its own. False, with *error set, when the socket
// cannot be made or a live server already answers there; a stale socket file is replaced.
bool startControlServer(const std::string &path, std::string *error);
// Stops listening, ends every connection and removes the socket file. Waits for a running
// play command to finish.
void stopControlServer();
// For exit handlers: lets the watchers send the events still due (waiting a second at most)
// and removes the socket file if it is still the one this process made. The connection
// threads are left running.
void finishControlServer();

} // namespace vpad
