/*
 * Turns the reports of an open pad into the text of a recording, and the reason it ended into
 * words. recordReports keeps one RecordingWriter and appends what it returns in file order: the
 * head, a line per report, the end line. Each way out of its loop has the end reason set and still
 * passes through finish, so the text is closed by an end line even when a read failed. No file is
 * written here, and the handle is left open for the caller.
 */
#include "virtualpad/record/recorder.h"

#include "pad/padreports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vpad {

RecordOutcome recordReports(hid_device *handle, const RecordBounds &bounds,
                            const std::vector<std::string> &comments, const std::atomic<bool> &stop)
{
    using Clock = std::chrono::steady_clock;
    RecordOutcome out;
    RecordingWriter writer;
    out.text = writer.begin(comments);
    const size_t maxReports = std::min(bounds.maxReports, recording::kMaxReports);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(0.0, bounds.seconds)));
    Clock::time_point last = start;
    unsigned char buffer[kReadLength];
    // Once stop is set, what hidapi already queued is still taken, without waiting for more.
    bool stopping = false;
    for (;;) {
        if (!stopping && stop.load()) {
            out.end = RecordEnd::Stopped;
            stopping = true;
        }
        if (writer.reports() >= maxReports) {
            out.end = RecordEnd::ReportBound;
            break;
        }
        const auto now = Clock::now();
        // Skipped once stopping is set, so reports already queued are still drained after the
        // deadline and the reason stays Stopped, unless a bound, a button or a failed read
        // replaces it.
        if (!stopping && now >= deadline) {
            out.end = RecordEnd::TimeUp;
            break;
        }
        // Short waits, so that stop and the deadline are seen soon.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast to milliseconds rounds down, so one is added: with 0.4 ms left the wait is 1 ms
        // rather than 0, which would spin until the deadline. With 3 s left it is capped at 50 ms.
        const int waitMs =
            stopping ? 0 : static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 50));
        const int length = hid_read_timeout(handle, buffer, sizeof buffer, waitMs);
        if (length < 0) {
            out.end = RecordEnd::PadGone;
            break;
        }
        if (length == 0 && stopping)
            break;
        if (length == 0)
            continue;
        const auto arrived = Clock::now();
        if (static_cast<size_t>(length) > recording::kMaxReportBytes) {
            out.end = RecordEnd::TooLong;
            break;
        }
        RecordedReport report;
        // The first report's interval is 0: a replay starts with it.
        if (writer.reports() > 0)
            report.intervalUs = static_cast<uint32_t>(std::min<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(arrived - last).count(),
                static_cast<long long>(recording::kMaxIntervalUs)));
        // Taken from the clock, not from the capped interval, so a pause longer than the cap
        // shortens one interval and leaves the next ones right.
        last = arrived;
        report.bytes.assign(buffer, buffer + length);
        // A refused report leaves the writer's totals as they were, so the end line still matches
        // the text.
        std::optional<std::string> line = writer.add(std::move(report));
        if (!line) {
            out.end = RecordEnd::FileBound;
            break;
        }
        out.text += *line;
        // Looked for after the line is appended, so that the message that ends the recording is in
        // it.
        const PadButton button = findButton(buffer, static_cast<size_t>(length));
        if (bounds.untilButton && (button == PadButton::Confirm || button == PadButton::Cancel)) {
            out.end = RecordEnd::Button;
            break;
        }
    }
    out.text += writer.finish();
    out.reports = writer.reports();
    // Silence before the first report and after the last one is not part of this sum.
    out.durationUs = writer.durationUs();
    return out;
}

std::string recordEndText(RecordEnd end, const RecordBounds &bounds)
{
    switch (end) {
    case RecordEnd::TimeUp: {
        char seconds[32];
        // %g drops needless zeros: 60 gives "60", 0.5 gives "0.5".
        std::snprintf(seconds, sizeof seconds, "%g", bounds.seconds);
        return std::string("time up (") + seconds + " s)";
    }
    case RecordEnd::ReportBound:
        return "the bound of " +
               std::to_string(std::min(bounds.maxReports, recording::kMaxReports)) +
               " reports was reached";
    case RecordEnd::FileBound:
        return "the next report would pass a recording's bounds (" +
               std::to_string(recording::kMaxFileBytes >> 20) + " MiB, " +
               std::to_string(recording::kMaxDurationUs / 1000000) + " s)";
    case RecordEnd::TooLong:
        return "the pad sent a report longer than " + std::to_string(recording::kMaxReportBytes) +
               " bytes";
    case RecordEnd::Button:
        return "the pad sent a confirm or cancel message";
    case RecordEnd::Stopped:
        return "interrupted";
    case RecordEnd::PadGone:
        return "the pad was unplugged (a read failed)";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

} // namespace vpad
