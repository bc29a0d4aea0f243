// Replaying a pad recording: the reports go out byte for byte, each at least its recorded
// interval after the one before; as with stroke files (pacing.h), a late send delays the rest
// rather than the overdue reports following at once. The bus carries at most one report an
// interval, and a report that finds the device-side queue full waits, a while, for the host to
// take one.

#include "virtualpad/bus.h"
#include "virtualpad/pacing.h"
#include "virtualpad/recording.h"

#include <chrono>
#include <thread>

namespace vpad {

bool replayRecording(DeviceId id, const std::string &path, std::string *error, size_t *sent)
{
    if (sent)
        *sent = 0;
    const std::optional<std::vector<RecordedReport>> reports = loadRecording(path, error);
    if (!reports)
        return false;
    using Clock = std::chrono::steady_clock;
    // The first report's interval counts from now; each later one from the report before it.
    auto due = Clock::now();
    auto sentAt = due;
    for (size_t i = 0; i < reports->size(); ++i) {
        const RecordedReport &r = (*reports)[i];
        due = detail::nextReportDue(due, sentAt, std::chrono::microseconds(r.intervalUs));
        std::this_thread::sleep_until(due);
        if (!detail::sendReportWhenRoom(id, 1, r.bytes, detail::roomWaitMs)) {
            if (error)
                *error = path + ": report " + std::to_string(i + 1) + " of " +
                         std::to_string(reports->size()) +
                         " not sent (the device is gone or the host takes no reports)";
            return false;
        }
        sentAt = Clock::now();
        if (sent)
            *sent = i + 1;
    }
    return true;
}

} // namespace vpad
