#pragma once

// The pace of played reports. A pad samples the pen at its own rate and sends each sample when
// it takes it: a report never follows the one before by less than the pad's period. When the
// player is late (its thread starved, or a full device-side queue held a send back), the rest of
// the signature starts one period after the late report, rather than the overdue reports
// following at once to catch up with the old schedule.

#include <chrono>

namespace vpad::detail {

using PaceClock = std::chrono::steady_clock;

// When the next report is due: one period after the previous one was due, or one period after it
// was actually sent where that is later.
inline PaceClock::time_point nextReportDue(PaceClock::time_point due, PaceClock::time_point sent,
                                           PaceClock::duration period)
{
    return (sent > due ? sent : due) + period;
}

} // namespace vpad::detail
