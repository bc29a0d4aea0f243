#pragma once

#include <string>

// The keeper's log: each line on stderr begins with its priority, as sd-daemon.h writes them
// (SD_ERR "<3>" ... SD_DEBUG "<7>"). systemd's journal takes a service's stderr line by line and
// reads that prefix as the line's priority (SyslogLevelPrefix=, on by default), so that an
// administrator can leave out the lines of every page passed (journalctl -p info) and keep the
// rest.

enum class Priority {
    Err,     // the keeper cannot do its work: it stops, or a service is dropped on an error
    Warning, // something it was sent that it cannot use: a registration or a connection closed
    Notice,  // it starts holding the port, and stops
    Info,    // the services that register and go, and the pages closed
    Debug,   // each page passed on
};

// The prefix sd-daemon.h names for it ("<3>" for SD_ERR).
const char *priorityPrefix(Priority priority);

// The whole line: the prefix, the text printf makes of format and the values, a newline. Plain
// function.
std::string logLineText(Priority priority, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes that line to stderr in one piece.
void logLine(Priority priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
