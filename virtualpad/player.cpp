// Playing stroke files: the reports go out at a steady rate, each at least one period after the
// one before (see pacing.h), so a late send delays the rest instead of bursting to catch up.
// Reports the host has not polled yet wait device-side, and the bus carries them one an interval.

#include "virtualpad/player.h"
#include "virtualpad/bus.h"
#include "virtualpad/pacing.h"
#include "virtualpad/vpad.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vpad {

std::optional<std::vector<PenSample>> loadStrokes(const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot read " + path;
        return std::nullopt;
    }
    std::vector<PenSample> samples;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream fields(line);
        long values[3];
        int count = 0;
        while (count < 3 && fields >> values[count])
            ++count;
        std::string rest;
        if (count == 0 && fields.eof())
            continue; // blank or comment
        const bool inRange = count == 3 && values[0] >= 0 && values[0] <= 65535 && values[1] >= 0 &&
                             values[1] <= 65535 && values[2] >= 0 && values[2] <= 65535;
        if (!inRange || (fields >> rest)) {
            if (error)
                *error = path + ":" + std::to_string(number) + ": expected \"x y pressure\"";
            return std::nullopt;
        }
        samples.push_back(PenSample{static_cast<uint16_t>(values[0]),
                                    static_cast<uint16_t>(values[1]),
                                    static_cast<uint16_t>(values[2])});
    }
    return samples;
}

bool playStrokes(DeviceId id, const std::string &path, double reportsPerSecond)
{
    if (!(reportsPerSecond > 0))
        return false;
    const std::optional<std::vector<PenSample>> samples = loadStrokes(path, nullptr);
    if (!samples)
        return false;
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / reportsPerSecond));
    auto due = Clock::now();
    for (size_t i = 0; i < samples->size(); ++i) {
        std::this_thread::sleep_until(due);
        const PenSample &s = (*samples)[i];
        // A host that is slow to poll (hidapi's thread starved) fills the device's queue; the
        // next report waits for room, a while, rather than fail the playing.
        if (!detail::sendReportWhenRoom(id, 1, penReport(s.x, s.y, s.pressure), detail::roomWaitMs))
            return false;
        due = detail::nextReportDue(due, Clock::now(), period);
    }
    return true;
}

} // namespace vpad
