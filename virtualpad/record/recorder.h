#pragma once

// Recording an open pad: its input reports as hidapi hands them over, each with the time since
// the one before, into the text of a pad recording (virtualpad/recording.h).

#include "virtualpad/recording.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <hidapi/hidapi.h>

namespace vpad {

struct RecordBounds
{
    double seconds = 60;        // how long to record, from the first read
    size_t maxReports = 100000; // at most recording::kMaxReports
    bool untilButton = false;   // end after a confirm or cancel message (recorded too)
};

// Why a recording ended.
enum class RecordEnd {
    TimeUp,      // RecordBounds::seconds ran out
    ReportBound, // RecordBounds::maxReports reports recorded
    FileBound,   // the next report would pass a bound of the file (size, length in all)
    TooLong,     // the pad sent a report longer than a packet, which no recording holds
    Button,      // a confirm or cancel message, with untilButton
    Stopped,     // stop was set (the user interrupted); what hidapi had queued is kept
    PadGone,     // a read failed: the pad was unplugged
};

struct RecordOutcome
{
    RecordEnd end = RecordEnd::TimeUp;
    std::string text; // the whole file, end line included
    size_t reports = 0;
    uint64_t durationUs = 0; // the sum of the intervals
};

// Reads the handle until a bound, a button with untilButton, a failed read or stop. The
// comments go into the file's head. The caller opened the pad and sent it what it needed.
RecordOutcome recordReports(hid_device *handle, const RecordBounds &bounds,
                            const std::vector<std::string> &comments,
                            const std::atomic<bool> &stop);

// "time up (5 s)", "the pad was unplugged", ...: why the recording ended, for the user.
std::string recordEndText(RecordEnd end, const RecordBounds &bounds);

} // namespace vpad
