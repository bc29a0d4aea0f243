#pragma once

// The control protocol's commands and event lines, apart from any socket. README.md documents
// both.

#include "virtualpad/vpad.h"

#include <string>

namespace vpad {

// The device a connection's commands act on unless a command names one with "@ID".
struct CommandTarget
{
    DeviceId device = 0;
};

struct CommandResult
{
    std::string answer;   // "ok ..." or "error ...", no newline
    bool close = false;   // quit: the connection ends after the answer
    bool watch = false;   // the connection turns into an event stream
    bool verbose = false; // the stream includes standard requests
    DeviceId watched = 0;
};

// Runs one command line. May block (play).
CommandResult runCommand(CommandTarget &target, const std::string &line);

// The event line of a request, or "" when it is not shown (standard requests unless verbose).
std::string eventLine(const Request &request, bool verbose);

// The device new connections act on: the last one plugged through the socket, or the first
// device the process plugged.
DeviceId defaultTarget();
void setDefaultTarget(DeviceId);

} // namespace vpad
