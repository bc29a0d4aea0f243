/*
 * Both variadic functions hand their arguments to lineOf, which builds the whole line in memory;
 * logLineText returns it, logLine sends it to stderr with one fwrite and a flush.
 */
#include "portd/log.h"

#include <cstdarg>
#include <cstdio>
#include <systemd/sd-daemon.h>

namespace {

std::string lineOf(Priority priority, const char *format, va_list values)
{
    std::string line = priorityPrefix(priority);
    va_list again;
    // The measuring call below uses up values, so the call that writes needs its own copy.
    va_copy(again, values);
    const int length = std::vsnprintf(nullptr, 0, format, values);
    if (length > 0) {
        const size_t start = line.size();
        // One byte more for the NUL that vsnprintf writes, cut off again below: for "ab" the line
        // grows by 3, then shrinks by 1.
        line.resize(start + size_t(length) + 1);
        std::vsnprintf(&line[start], size_t(length) + 1, format, again);
        line.resize(start + size_t(length));
    }
    va_end(again);
    line += '\n';
    return line;
}

} // namespace

const char *priorityPrefix(Priority priority)
{
    switch (priority) {
    case Priority::Err:
        return SD_ERR;
    case Priority::Warning:
        return SD_WARNING;
    case Priority::Notice:
        return SD_NOTICE;
    case Priority::Info:
        return SD_INFO;
    case Priority::Debug:
        return SD_DEBUG;
    }
    // Reached only by a value outside the enum.
    return SD_ERR;
}

std::string logLineText(Priority priority, const char *format, ...)
{
    va_list values;
    va_start(values, format);
    std::string line = lineOf(priority, format, values);
    va_end(values);
    return line;
}

void logLine(Priority priority, const char *format, ...)
{
    va_list values;
    va_start(values, format);
    const std::string line = lineOf(priority, format, values);
    va_end(values);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
